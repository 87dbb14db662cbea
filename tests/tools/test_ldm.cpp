// Tests of the ldm tool: the real binary driven through tables of command
// lines, each with the exit status and output it must give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/ldmtest.h"
#include "tools/ldm_tool.h"

namespace {

struct Case {
  const char *args;   // after "ldm"; run in the test's directory
  int rc;             // exit status
  const char *out;    // standard output: "=" exact text, else a part of it ("" anything)
  const char *err;    // a part of standard error ("" anything; "-" nothing at all)
};

class LdmTool : public LdmToolTest {
 protected:
  void RunTable(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.args);
      EXPECT_EQ(Ldm(c.args), c.rc) << "stdout: " << out_ << "\nstderr: " << err_;
      if (c.out[0] == '=') {
        EXPECT_EQ(out_, c.out + 1);
      } else {
        EXPECT_NE(out_.find(c.out), std::string::npos) << out_;
      }
      if (std::string(c.err) == "-") {
        EXPECT_EQ(err_, "");
      } else {
        EXPECT_NE(err_.find(c.err), std::string::npos) << err_;
      }
    }
  }
  // A dump without its comment lines (dates and counts the library keeps).
  std::string Body(const std::string &dump) {
    std::string s, line;
    for (size_t p = 0; p < dump.size();) {
      size_t e = dump.find('\n', p);
      line = dump.substr(p, e - p);
      if (line.empty() || line[0] != '#') s += line + "\n";
      p = e == std::string::npos ? dump.size() : e + 1;
    }
    return s;
  }
};

TEST_F(LdmTool, UsageAndBadInput) {
  LdmWriteFile(Path("plain.txt"), "not a record file\n");
  RunTable({
      {"", 1, "=", "usage: ldm COMMAND"},
      {"--help", 0, "example: ldm create", "-"},
      {"create --help", 0, "example: ldm create cust.rf", "-"},
      {"scan --help", 0, "example: ldm scan", "-"},
      {"frobnicate x", 1, "=", "unknown command 'frobnicate'"},
      {"stat x.rf --bogus", 1, "=", "unknown option --bogus"},
      {"get x.rf --number", 1, "=", "option --number needs a value"},
      {"stat --json=1 x.rf", 1, "=", "takes no value"},
      {"create k.rf --class tree --reclen 8", 1, "=", "--class must be"},
      {"create k.rf --class keyed --reclen 8", 1, "=", "needs --key"},
      {"create k.rf --class keyed --reclen 8 --key 0:x", 1, "=", "needs --key"},
      {"create k.rf --class seq --reclen 99999", 1, "=", "--reclen must be"},
      // The library's refusal: one line naming the file, reply and severity.
      {"create k.rf --class keyed --reclen 8 --key 4:8", 2, "=",
       "ldm create: k.rf: "},
      {"stat missing.rf", 2, "=", "missing.rf: "},
      {"stat plain.txt", 2, "=", "plain.txt: "},
      {"dump plain.txt", 2, "=", "severity 8"},
      {"verify plain.txt", 2, "=", "plain.txt"},
  });
  EXPECT_NE(err_.find("\n"), std::string::npos);
  // An error is one line: the reply's meaning, code point and severity.
  Ldm("stat missing.rf");
  EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
  EXPECT_NE(err_.find("(reply 0x"), std::string::npos) << err_;
  EXPECT_NE(err_.find("severity "), std::string::npos) << err_;
}

TEST_F(LdmTool, RecordsOfAKeyedFile) {
  RunTable({
      {"create k.rf --class keyed --reclen 12 --key 0:4", 0, "=", "-"},
      {"put k.rf 'k003 three'", 0, "=put 1\n", "-"},
      {"put k.rf 'k001 one'", 0, "=put 2\n", "-"},
      // Any byte passes as an escape; a short record is filled with blanks.
      {"put k.rf 'k002 \\x00\\xff\\n\\\\'", 0, "=put 3\n", "-"},
      {"put k.rf 'k009 much too long'", 2, "=", "record of 18 bytes"},
      {"put k.rf 'bad\\q'", 1, "=", "malformed record value"},
      {"put k.rf --hex 6b30303420666f7572202020", 0, "=put 4\n", "-"},
      {"scan k.rf --by-number", 0,
       "=1\tk003 three  \n2\tk001 one    \n3\tk002 \\x00\\xff\\n\\\\   \n4\tk004 four   \n", "-"},
      {"scan k.rf --by-number --reverse --limit 2", 0, "=4\tk004 four   \n3\tk002 \\x00\\xff\\n\\\\   \n", "-"},
      {"scan k.rf --by-number --from 2 --to 3", 0, "=2\tk001 one    \n3\tk002 \\x00\\xff\\n\\\\   \n", "-"},
      {"get k.rf --number 2", 0, "=2\tk001 one    \n", "-"},
      {"get k.rf --number 2 --hex", 0, "=2\t6b303031206f6e6520202020\n", "-"},
      {"get k.rf --number 9", 2, "=", "reply 0x1224"},
      {"get k.rf --key k00001", 2, "=", "key of 6 bytes; the index's key has 4"},
      {"get k.rf --key k001 --number 1", 1, "=", "give --key K or --number N"},
      // Key order, by the primary key and by an alternate one.
      {"scan k.rf", 0,
       "=2\tk001 one    \n3\tk002 \\x00\\xff\\n\\\\   \n1\tk003 three  \n4\tk004 four   \n", "-"},
      {"scan k.rf --from k002 --to k003", 0,
       "=3\tk002 \\x00\\xff\\n\\\\   \n1\tk003 three  \n", "-"},
      {"scan k.rf --reverse --limit 1", 0, "=4\tk004 four   \n", "-"},
      {"index k.rf --create k.byword --key 5:3 --dup", 0, "=", "-"},
      {"scan k.rf --index k.byword --from o --limit 1", 0, "=2\tk001 one    \n", "-"},
      {"get k.rf --index k.byword --key thr", 0, "=1\tk003 three  \n", "-"},
      {"get k.rf --key k003", 0, "=1\tk003 three  \n", "-"},
      {"get k.rf --key k00", 0, "=2\tk001 one    \n", "-"},   // a leading part: its first key
      {"get k.rf --key k009", 2, "=", "k.rf: "},
      // Bytes that are not UTF-8, straight from the command line.
      {"put k.rf \"$(printf 'k005\\377\\376')\"", 0, "=put 5\n", "-"},
      {"get k.rf --key 6b303035 --hex", 0, "=5\t6b303035fffe202020202020\n", "-"},
      {"delete k.rf --key k005", 0, "=deleted 5\n", "-"},
      {"delete k.rf --number 2", 0, "=deleted 2\n", "-"},
      {"get k.rf --number 2", 2, "=", "k.rf: "},
      {"verify k.rf", 0, "=k.rf: sound, 3 records, 2 indexes\n", "-"},
      {"stat k.rf", 0, "3 active, 2 inactive", "-"},
      {"stat k.rf --json", 0, "\"active\": 3, \"inactive\": 2,", "-"},
  });
}

TEST_F(LdmTool, FamilyCommands) {
  RunTable({
      {"create s.rf --class seq --reclen 6 --delete", 0, "=", "-"},
      {"put s.rf one", 0, "=put 1\n", "-"},
      {"put s.rf two", 0, "=put 2\n", "-"},
      {"copy s.rf t.rf", 0, "=", "-"},
      {"copy s.rf t.rf", 2, "=", "t.rf"},
      {"scan t.rf", 0, "=1\tone   \n2\ttwo   \n", "-"},
      {"rename t.rf u.rf", 0, "=", "-"},
      {"stat t.rf", 2, "=", "t.rf: file or path not found"},
      {"clear u.rf", 0, "=", "-"},
      {"stat u.rf", 0, "records     0 slots", "-"},
      {"remove u.rf", 0, "=", "-"},
      {"remove u.rf", 2, "=", "u.rf: file or path not found"},
      {"copy s.rf", 1, "=", "FILE and NEWFILE needed"},
      {"create k.rf --class keyed --reclen 8 --key 0:2", 0, "=", "-"},
      {"put k.rf ab", 0, "=put 1\n", "-"},
      {"index k.rf --create k.alt --key 1:1", 0, "=", "-"},
      {"index k.rf --create k.alt --key 1:1", 2, "=", "k.alt"},
      {"index k.rf --create k.two --key 9:1", 2, "=", "k.two: a key definition"},
      {"copy k.rf k2.rf", 0, "=", "-"},
      {"verify k2.rf", 0, "=k2.rf: sound, 1 records, 1 index\n", "-"},
      {"remove k.rf", 2, "=", "k.rf: "},          // its alternate index still names it
      {"remove k.alt", 0, "=", "-"},
      {"remove k.rf", 0, "=", "-"},
  });
}

// dump -> load -> dump gives the same dump for every kind of file.
TEST_F(LdmTool, DumpLoadDumpEachKind) {
  struct Kind { const char *create; bool canDelete, fixed; };
  const Kind kinds[] = {
      {"--class seq --reclen 10", false, true},   // bare slots
      {"--class seq --reclen 10 --delete", true, true},
      {"--class seq --reclen 10 --variable", false, false},
      {"--class direct --reclen 10", true, true},
      {"--class keyed --reclen 10 --key 0:3,5:2:desc", true, true},
      {"--class keyed --reclen 10 --variable --key 0:3 --dup", true, false},
  };
  int n = 0;
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.create);
    std::string a = "a" + std::to_string(n) + ".rf", b = "b" + std::to_string(n) + ".rf",
                c = "c" + std::to_string(n) + ".rf";
    ++n;
    ASSERT_EQ(Ldm("create " + a + " " + k.create), 0) << err_;
    // Two equal records in a row (the cursor returns them as one counted
    // group), except where the key forbids it.
    bool unique = std::string(k.create).find("0:3,5:2:desc") != std::string::npos;
    for (const char *r : {"abc 12", "xyz\\x01\\x02\\xfe\\xff", unique ? "abc 13" : "abc 12", "mno 3"})
      ASSERT_EQ(Ldm("put " + a + " '" + r + "'"), 0) << err_;
    if (k.canDelete) {
      ASSERT_EQ(Ldm("delete " + a + " --number 2"), 0) << err_;
    }
    ASSERT_EQ(Ldm("dump " + a + " a.dump"), 0) << err_;
    std::string first = LdmReadFile(Path("a.dump"));
    EXPECT_NE(first.find(k.canDelete ? "\ni 2\n" : "\nr 2 xyz\\x01\\x02\\xfe\\xff"),
              std::string::npos)
        << first;
    ASSERT_EQ(Ldm("load " + b + " a.dump"), 0) << err_;
    ASSERT_EQ(Ldm("dump " + b + " b.dump"), 0) << err_;
    EXPECT_EQ(Body(LdmReadFile(Path("b.dump"))), Body(first));
    EXPECT_EQ(Ldm("verify " + b), 0) << out_;
    // The active records again through csv and through raw fixed-length
    // records (which fill variable-length ones with blanks).
    ASSERT_EQ(Ldm("scan " + a + " --by-number"), 0);
    std::string want;
    for (size_t p = 0; p < out_.size();) {
      size_t e = out_.find('\n', p);
      want += out_.substr(out_.find('\t', p) + 1, e - out_.find('\t', p)) ;
      p = e + 1;
    }
    for (const char *fmt : {"csv", "fixed"}) {
      std::string cf = c + fmt;
      ASSERT_EQ(Ldm("create " + cf + " " + k.create), 0) << err_;
      ASSERT_EQ(Ldm("dump " + a + " a." + fmt + " --format " + fmt), 0) << err_;
      ASSERT_EQ(Ldm("load " + cf + " a." + fmt + " --format " + fmt), 0) << err_;
      ASSERT_EQ(Ldm("scan " + cf + " --by-number"), 0);
      std::string got;
      for (size_t p = 0; p < out_.size();) {
        size_t e = out_.find('\n', p);
        got += out_.substr(out_.find('\t', p) + 1, e - out_.find('\t', p));
        p = e + 1;
      }
      if (k.fixed || std::string(fmt) == "csv") {
        EXPECT_EQ(got, want) << fmt;
      } else {
        EXPECT_NE(got.find("mno 3     "), std::string::npos) << got;
      }
    }
  }
}

TEST_F(LdmTool, BadDumpsAreRefusedBeforeAnythingIsMade) {
  ASSERT_EQ(Ldm("create a.rf --class keyed --reclen 8 --key 0:2"), 0);
  ASSERT_EQ(Ldm("put a.rf 'aa 1'"), 0);
  ASSERT_EQ(Ldm("put a.rf 'bb 2'"), 0);
  ASSERT_EQ(Ldm("dump a.rf good.dump"), 0);
  std::string good = LdmReadFile(Path("good.dump"));
  struct Bad { const char *name; std::string text; const char *err; };
  std::vector<Bad> bad = {
      {"empty", "", "not an ldm dump"},
      {"binary", std::string("\x7f" "ELF\x02\x01\x01\x00\xff\xfe", 10), "not an ldm dump"},
      {"truncated", good.substr(0, good.find("r 2 ")), "cut short"},
      {"no end", good.substr(0, good.rfind("end")), "cut short"},
      {"record too long", std::string(good).replace(good.find("r 1 aa 1    "), 12, "r 1 aa 1    xx"),
       "does not fit"},
      {"bad escape", std::string(good).replace(good.find("r 1 aa 1"), 8, "r 1 a\\x4"), "malformed"},
      {"out of order", std::string(good).replace(good.find("r 2 "), 4, "r 7 "), "out of order"},
      {"unknown line", std::string(good).replace(good.find("reclen"), 6, "reclem"), "unknown line"},
      {"non-utf8 key", std::string(good).replace(good.find("key 0:2"), 7, "key \xff\xfe"), "bad key"},
      {"a line of 3 MiB", std::string(good).replace(good.find("r 1 aa 1    "), 12, "r 1 " + std::string(3 << 20, 'x')),
       "does not fit"},
  };
  for (auto &b : bad) {
    SCOPED_TRACE(b.name);
    LdmWriteFile(Path("bad.dump"), b.text);
    EXPECT_EQ(Ldm("load n.rf bad.dump"), 2);
    EXPECT_NE(err_.find(b.err), std::string::npos) << err_;
    EXPECT_EQ(Ldm("stat n.rf"), 2) << "a refused dump left a file behind";
  }
  // A fixed-length input that ends in a part record, a csv line too long.
  LdmWriteFile(Path("part.bin"), "aa 1    bb");
  EXPECT_EQ(Ldm("load a.rf part.bin --format fixed"), 2);
  EXPECT_NE(err_.find("part record"), std::string::npos) << err_;
  LdmWriteFile(Path("long.csv"), "\"aa 1 and far too much\"\n");
  EXPECT_EQ(Ldm("load a.rf long.csv --format csv"), 2);
  EXPECT_NE(err_.find("longer than 8"), std::string::npos) << err_;
  EXPECT_EQ(Ldm("scan a.rf --by-number"), 0);
  EXPECT_EQ(out_, "1\taa 1    \n2\tbb 2    \n");
}

// An input of several MiB: lines that cross the blocks the input is read
// in, many batches (duplicate keys, which warn, make the later ones
// larger), the check made in parts; from a file, a redirected standard
// input and a pipe, and as csv (records over several lines) and fixed.
TEST_F(LdmTool, LargeInputsRoundTrip) {
  ASSERT_EQ(Ldm("create a.rf --class keyed --reclen 900 --variable --key 0:6 --dup"), 0) << err_;
  ASSERT_EQ(Ldm("dump a.rf head.dump"), 0);
  std::string head = Body(LdmReadFile(Path("head.dump")));
  head = head.substr(0, head.find("records "));
  const int n = 12000;
  std::string dump = head + "records " + std::to_string(n) + "\n";
  for (int i = 1; i <= n; ++i) {
    if (i % 97 == 0) {
      dump += "i " + std::to_string(i) + "\n";
      continue;
    }
    char key[8];
    std::snprintf(key, sizeof key, "%06d", i * 7919 % 3000);
    dump += "r " + std::to_string(i) + " " + key;
    for (int k = 6; k < 6 + i * 131 % 890; ++k)
      dump += k % 50 == 0 ? "\\x00" : k % 77 == 0 ? "\\n" : std::string(1, char('a' + (i + k) % 26));
    dump += "\n";
  }
  dump += "end\n";
  ASSERT_GT(dump.size(), 5u << 20);
  LdmWriteFile(Path("big.dump"), dump);
  const std::string tool = "'" + LdmToolPath() + "'";
  const char *loads[] = {"load b.rf big.dump", "load c.rf < big.dump", "cat big.dump | TOOL load d.rf"};
  for (std::string cmd : loads) {
    SCOPED_TRACE(cmd);
    std::string rf = cmd.substr(cmd.find(".rf") - 1, 4);
    if (cmd.find("TOOL") != std::string::npos) {
      cmd.replace(cmd.find("TOOL"), 4, tool);
      ASSERT_EQ(LdmRun({"/bin/sh", "-c", "cd '" + Dir() + "' && " + cmd}), 0);
    } else {
      ASSERT_EQ(Ldm(cmd), 0) << err_;
    }
    ASSERT_EQ(Ldm("dump " + rf + " again.dump"), 0) << err_;
    EXPECT_EQ(Body(LdmReadFile(Path("again.dump"))), dump);
    EXPECT_EQ(Ldm("verify " + rf), 0) << out_;
  }
  for (const char *fmt : {"csv", "fixed"}) {
    SCOPED_TRACE(fmt);
    std::string f = fmt, rf = f + ".rf";
    ASSERT_EQ(Ldm("create " + rf + " --class keyed --reclen 900 --variable --key 0:6 --dup"), 0) << err_;
    ASSERT_EQ(Ldm("dump b.rf big." + f + " --format " + f), 0) << err_;
    ASSERT_EQ(Ldm("load " + rf + " big." + f + " --format " + f), 0) << err_;
    ASSERT_EQ(Ldm("dump " + rf + " again." + f + " --format " + f), 0) << err_;
    EXPECT_EQ(LdmReadFile(Path("again." + f)), LdmReadFile(Path("big." + f)));
  }
  // A fault late in a large dump is found where it is, and nothing is made.
  std::string bad = dump;
  bad.replace(bad.find("\nr 11000 "), 9, "\nr 11001 ");
  LdmWriteFile(Path("bad.dump"), bad);
  EXPECT_EQ(Ldm("load n.rf bad.dump"), 2);
  size_t line = std::count(bad.begin(), bad.begin() + bad.find("\nr 11001 "), '\n') + 2;
  EXPECT_EQ(err_, "ldm load: bad.dump: line " + std::to_string(line) + ": record number out of order\n");
  EXPECT_EQ(Ldm("stat n.rf"), 2) << "a refused dump left a file behind";
}

// verify finds a damaged index block and a record whose key an index does
// not hold (fixtures made by writing into the files); repair mends both.
TEST_F(LdmTool, VerifyFindsDamageRepairMendsIt) {
  ASSERT_EQ(Ldm("create k.rf --class keyed --reclen 8 --key 0:3"), 0);
  for (int i = 0; i < 50; ++i) {
    char rec[16];
    std::snprintf(rec, sizeof rec, "'%03d r%02d'", i, i % 7);
    ASSERT_EQ(Ldm(std::string("put k.rf ") + rec), 0) << err_;
  }
  ASSERT_EQ(Ldm("delete k.rf --number 9"), 0) << err_;
  ASSERT_EQ(Ldm("index k.rf --create k.alt --key 5:2 --dup"), 0) << err_;
  ASSERT_EQ(Ldm("verify k.rf"), 0) << out_;
  ASSERT_EQ(Ldm("dump k.rf before.dump"), 0);
  std::string data = LdmReadFile(Path("k.rf")), index = LdmReadFile(Path("@k.rf"));
  ASSERT_GE(index.size(), 8192u);
  const size_t kSlot = 8 + 6;   // object slots: a 6-byte header and the record

  // Record 7's alternate key changed behind the library's back: the
  // alternate index misses it and holds a pair without its record.
  std::string changed = data;
  changed[6 * kSlot + 6 + 6] = 'Z';
  LdmWriteFile(Path("k.rf"), changed);
  EXPECT_EQ(Ldm("verify k.rf"), 3);
  EXPECT_NE(out_.find("k.alt: record 7 (key 305a) is missing from the index"), std::string::npos)
      << out_;
  EXPECT_NE(out_.find("k.alt: entry for record 7 (key 3036) has no such record"), std::string::npos)
      << out_;
  EXPECT_EQ(out_.find("@k.rf"), std::string::npos) << out_;

  // And a key block of the primary index overwritten.
  std::string broken = index;
  for (size_t i = 4096 + 16; i < 4096 + 64; ++i) broken[i] = '\xAB';
  LdmWriteFile(Path("@k.rf"), broken);
  EXPECT_EQ(Ldm("verify k.rf"), 3);
  EXPECT_NE(out_.find("@k.rf: "), std::string::npos) << out_;
  EXPECT_NE(out_.find("k.alt: record 7"), std::string::npos) << out_;
  EXPECT_EQ(Ldm("stat k.rf"), 0);
  EXPECT_NE(out_.find("DAMAGED"), std::string::npos) << out_;
  // No crash on the damaged family, whatever else is asked of it.
  for (const char *cmd : {"scan k.rf", "get k.rf --key 003", "scan k.rf --index k.alt"})
    EXPECT_LE(Ldm(cmd), 3) << cmd;

  // repair: every index built anew from the records as they stand.
  EXPECT_EQ(Ldm("repair k.rf"), 0) << out_ << err_;
  EXPECT_NE(out_.find("k.rf: sound, 49 records, 2 indexes"), std::string::npos) << out_;
  EXPECT_EQ(LdmReadFile(Path("@k.rf.bak")), broken);
  EXPECT_FALSE(LdmReadFile(Path("k.alt.bak")).empty());
  EXPECT_EQ(Ldm("verify k.rf"), 0) << out_;
  ASSERT_EQ(Ldm("dump k.rf after.dump"), 0);
  std::string before = Body(LdmReadFile(Path("before.dump")));
  EXPECT_EQ(Body(LdmReadFile(Path("after.dump"))),
            before.replace(before.find("r 7 006 r06"), 11, "r 7 006 r0Z"));
  EXPECT_EQ(Ldm("get k.rf --index k.alt --key 0Z"), 0);
  EXPECT_EQ(out_, "7\t006 r0Z \n");
  // A second repair keeps the first one's backups.
  EXPECT_EQ(Ldm("repair k.rf"), 2);
  EXPECT_NE(err_.find("k.rf.bak.dump: exists already"), std::string::npos) << err_;
}

}  // namespace
