// A process that runs record commands through the real libqelldm.so, for
// the kill-point tests:
//
//   helper_killwork work PATH FIRST NOPS ACKS
//       opens the keyed file PATH (every intent, shared), then runs NOPS
//       steps on the keys FIRST, FIRST + 1, ...: inserts by key, modifies
//       and deletes of earlier keys, and a close and open every third
//       step; before each command it appends a line to ACKS ("i key",
//       "m key", "d key"), after each that answered success another ("I
//       key", "M key", "D key"), and flushes them (a warning, such
//       as a duplicate of a key of the second alternate index, is success).  Exit 0 when
//       every command answered as expected, 2 when one did not, 3 on bad
//       arguments.  The test arms LDM_FAULT="*:N:kill" to kill it at its
//       N-th platform call.
//   helper_killwork other PATH STOP COUNT
//       works on PATH (another keyed file of the same system) until the
//       file STOP exists: inserts, reads back and deletes records; every
//       command must answer success.  Writes the number of recoveries it
//       was told of (reply 0xF219) to COUNT.  Exit 0 when every command
//       succeeded, 2 otherwise.
//
// Records are 16 bytes: the key (4 digits), the first alternate key (4
// digits of 9999 - key), the second alternate key (4 digits of key % 13,
// duplicates allowed), then 4 bytes that a modification changes.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qelddm.h"
#include "qelldm.h"
#include "qelrun.h"

namespace {

constexpr uint32_t kAll = LDM_ACC_GET | LDM_ACC_INS | LDM_ACC_MOD | LDM_ACC_DEL;
int gRecoveries = 0;

uint16_t gLastReply = 0;   // code point of the last reply taken

// Takes the thread's replies and counts the recoveries among them.
void takeReplies() {
  uint32_t need = QelRunTakeReplies(nullptr, 0);
  if (need == 0) return;
  std::vector<uint8_t> buf(need);
  if (QelRunTakeReplies(buf.data(), need) != need) return;
  for (uint32_t off = 0; off + DDM_HDR <= need;) {
    uint32_t len = QelObjLen(buf.data() + off);
    if (len < DDM_HDR || len > need - off) break;
    if (QelObjCp(buf.data() + off) == CP_RPY_F219) ++gRecoveries;
    else gLastReply = QelObjCp(buf.data() + off);
    off += len;
  }
}

std::string record(uint32_t k, char tail) {
  char b[32];
  std::snprintf(b, sizeof b, "%04u%04u%04u", k % 10000, 9999 - k % 10000, k % 13);
  std::string data(b);
  data.append(4, tail);
  std::string o(DDM_HDR + data.size(), '\0');
  QelObjWrite(o.data(), CP_RECORD, data.data(), static_cast<uint32_t>(data.size()));
  return o;
}

uint32_t open(const char *path, LDMHANDLE *ph) {
  OpenRFParms op{path, ph, CP_ACCMTH_1405, kAll, LDM_SHARE_ALL, nullptr};
  uint32_t sev = LDMRouter(LDM_FC_OpenRF, &op) & 0xFFFF;
  takeReplies();
  return sev;
}

uint32_t insert(LDMHANDLE h, uint32_t k) {
  std::string r = record(k, '.');
  uint32_t nbr = 0;
  InsRecKyParms p{h, 0, r.data(), &nbr, 1};
  uint32_t sev = LDMRouter(LDM_FC_InsRecKy, &p) & 0xFFFF;
  takeReplies();
  return sev;
}

// Positions on key k with update intent.
uint32_t upd(LDMHANDLE h, uint32_t k) {
  char key[8];
  std::snprintf(key, sizeof key, "%04u", k % 10000);
  std::string kv(DDM_HDR + 4, '\0');
  QelObjWrite(kv.data(), CP_KEYVAL, key, 4);
  std::vector<uint8_t> buf(256);
  SetUpdKyParms p{h, 0, kv.data(), buf.data(), static_cast<uint32_t>(buf.size())};
  uint32_t sev = LDMRouter(LDM_FC_SetUpdKy, &p) & 0xFFFF;
  takeReplies();
  return sev;
}

uint32_t modify(LDMHANDLE h, uint32_t k) {
  uint32_t sev = upd(h, k);
  if (sev >= 8) return sev;
  std::string r = record(k, 'm');
  ModRecParms p{h, 0, r.data()};
  sev = LDMRouter(LDM_FC_ModRec, &p) & 0xFFFF;
  takeReplies();
  return sev;
}

uint32_t erase(LDMHANDLE h, uint32_t k) {
  uint32_t sev = upd(h, k);
  if (sev >= 8) return sev;
  DelRecParms p{h, 0};
  sev = LDMRouter(LDM_FC_DelRec, &p) & 0xFFFF;
  takeReplies();
  return sev;
}

void ack(std::FILE *f, char what, uint32_t k) {
  std::fprintf(f, "%c %u\n", what, k);
  std::fflush(f);
}

int failed(const char *what, uint32_t k, uint32_t sev) {
  std::fprintf(stderr, "helper_killwork: %s of key %u answered %u, reply 0x%04X\n", what, k, sev,
               gLastReply);
  return 2;
}

int work(const char *path, uint32_t first, uint32_t nOps, const char *acks) {
  std::FILE *f = std::fopen(acks, "a");
  if (f == nullptr) return 3;
  LDMHANDLE h = nullptr;
  uint32_t sev = open(path, &h);
  if (sev != 0) return failed("open", 0, sev);
  for (uint32_t i = 0; i < nOps; ++i) {
    uint32_t k = first + i;
    ack(f, 'i', k);
    if ((sev = insert(h, k)) >= 8) return failed("insert", k, sev);
    ack(f, 'I', k);
    if (i % 3 == 1) {
      ack(f, 'm', k - 1);
      if ((sev = modify(h, k - 1)) >= 8) return failed("modify", k - 1, sev);
      ack(f, 'M', k - 1);
    }
    if (i % 4 == 3) {
      ack(f, 'd', k - 2);
      if ((sev = erase(h, k - 2)) >= 8) return failed("delete", k - 2, sev);
      ack(f, 'D', k - 2);
    }
    if (i % 3 == 2) {
      if ((sev = CloseFile(h) & 0xFFFF) != 0) return failed("close", k, sev);
      takeReplies();
      if ((sev = open(path, &h)) != 0) return failed("open", k, sev);
    }
  }
  if ((sev = CloseFile(h) & 0xFFFF) != 0) return failed("close", 0, sev);
  std::fclose(f);
  APITerm();
  return 0;
}

int other(const char *path, const char *stop, const char *count) {
  int rc = 0;
  for (uint32_t round = 0; rc == 0 && !std::filesystem::exists(stop); ++round) {
    LDMHANDLE h = nullptr;
    if (open(path, &h) != 0) {
      rc = 2;
      break;
    }
    uint32_t k = 5000 + round % 1000;
    if (insert(h, k) >= 8 || upd(h, k) >= 8 || erase(h, k) >= 8) rc = 2;
    if ((CloseFile(h) & 0xFFFF) != 0) rc = 2;
    takeReplies();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (std::FILE *f = std::fopen(count, "w"); f != nullptr) {
    std::fprintf(f, "%d\n", gRecoveries);
    std::fclose(f);
  }
  return rc;
}

// A crash prints where it happened (the test reports the exit status).
void onCrash(int sig) {
  void *frames[32];
  int n = backtrace(frames, 32);
  backtrace_symbols_fd(frames, n, 2);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGSEGV, onCrash);
  signal(SIGBUS, onCrash);
  if (argc == 6 && std::strcmp(argv[1], "work") == 0)
    return work(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)), argv[5]);
  if (argc == 5 && std::strcmp(argv[1], "other") == 0) return other(argv[2], argv[3], argv[4]);
  return 3;
}
