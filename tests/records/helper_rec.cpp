// A process that runs record commands through the real libqelldm.so on
// behalf of the multi-process tests of the record commands:
//
//   helper_rec DIR
//
// runs the commands the test writes into DIR/cmd.1, DIR/cmd.2, ... one at a
// time (each file appears whole, by rename), and answers each in DIR/ack.<i>
// with the command's severity.  Commands (blank-separated):
//   open PATH INTENTS SHARE        opens PATH (access method 0x1405)
//   updnb N                        update intent on record N
//   unlock | del | close
//   mod DATA                       replaces the held record with DATA
//   ins COUNT FIRST RECLEN         inserts COUNT records at the end, one per
//                                  command, record i holding the digits of
//                                  FIRST + i padded with dots to RECLEN
//   insky COUNT FIRST RECLEN [DUP] inserts COUNT records by key in one
//                                  command, record i holding the digits of
//                                  FIRST + i, then those of 9000 + FIRST + i,
//                                  padded with dots to RECLEN; with DUP,
//                                  record DUP repeats the first one's key
//   force                          forces the open's buffers (code 41)
//   exit                           exits 0 (without closing)
// Exit code 3: bad arguments; 4: no command within 60 s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qelldm.h"

namespace {

std::string record(uint32_t k, uint32_t len) {
  char b[16];
  std::snprintf(b, sizeof b, "%04u", k % 10000);
  std::string d(b);
  d.resize(len, '.');
  std::string o(6 + d.size(), '\0');
  uint32_t l = static_cast<uint32_t>(o.size());
  std::memcpy(o.data(), &l, 4);
  uint16_t cp = CP_RECORD;
  std::memcpy(o.data() + 4, &cp, 2);
  std::memcpy(o.data() + 6, d.data(), d.size());
  return o;
}

uint32_t run(const std::string &line, LDMHANDLE *ph) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "open") {
    std::string path;
    uint32_t intents = 0, share = 0;
    in >> path >> intents >> share;
    OpenRFParms p{path.c_str(), ph, CP_ACCMTH_1405, intents, static_cast<uint16_t>(share), nullptr};
    return LDMRouter(LDM_FC_OpenRF, &p);
  }
  if (cmd == "updnb") {
    uint32_t n = 0;
    in >> n;
    std::vector<uint8_t> buf(1024);
    SetUpdNbParms p{*ph, 0, n, buf.data(), static_cast<uint32_t>(buf.size())};
    return LDMRouter(LDM_FC_SetUpdNb, &p);
  }
  if (cmd == "unlock") {
    UnlImpLkParms p{*ph};
    return LDMRouter(LDM_FC_UnlImpLk, &p);
  }
  if (cmd == "del") {
    DelRecParms p{*ph, 0};
    return LDMRouter(LDM_FC_DelRec, &p);
  }
  if (cmd == "close") return CloseFile(*ph);
  if (cmd == "mod") {
    std::string data;
    in >> data;
    std::string o = record(0, 0);
    o.resize(6);
    o += data;
    uint32_t l = static_cast<uint32_t>(o.size());
    std::memcpy(o.data(), &l, 4);
    ModRecParms p{*ph, 0, o.data()};
    return LDMRouter(LDM_FC_ModRec, &p);
  }
  if (cmd == "ins") {
    uint32_t count = 0, first = 0, len = 0, sev = 0;
    in >> count >> first >> len;
    for (uint32_t i = 0; i < count && sev < 8; ++i) {
      std::string o = record(first + i, len);
      InsRecEFParms p{*ph, 0, o.data(), 1, nullptr, 0};
      uint32_t s = LDMRouter(LDM_FC_InsRecEF, &p) & 0xFFFF;
      if (s > sev) sev = s;
    }
    return sev;
  }
  if (cmd == "insky") {
    uint32_t count = 0, first = 0, len = 0, dup = UINT32_MAX;
    in >> count >> first >> len;
    if (!(in >> dup)) dup = UINT32_MAX;
    std::string buf;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t k = i == dup ? first : first + i;
      char alt[8];
      std::snprintf(alt, sizeof alt, "%04u", (9000 + first + i) % 10000);
      std::string o = record(k, len);
      std::memcpy(o.data() + 6 + 4, alt, 4);
      buf += o;
    }
    InsRecKyParms p{*ph, 0, buf.data(), nullptr, count};
    return LDMRouter(LDM_FC_InsRecKy, &p);
  }
  if (cmd == "force") {
    ForceBufferParms p{*ph};
    return LDMRouter(LDM_FC_ForceBuffer1, &p);
  }
  return 0xFFFF;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 3;
  const std::string dir = argv[1];
  LDMHANDLE h = nullptr;
  for (int i = 1;; ++i) {
    const std::string cmdFile = dir + "/cmd." + std::to_string(i);
    int waited = 0;
    for (; waited < 6000 && !std::filesystem::exists(cmdFile); ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waited == 6000) return 4;
    std::string line;
    std::getline(std::ifstream(cmdFile), line);
    if (line == "exit") return 0;
    uint32_t sev = run(line, &h) & 0xFFFF;
    const std::string ack = dir + "/ack." + std::to_string(i);
    std::ofstream(ack + ".tmp") << sev;
    std::filesystem::rename(ack + ".tmp", ack);
  }
}
