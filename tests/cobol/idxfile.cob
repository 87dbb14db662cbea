      *> Indexed file: record key, an alternate key with duplicates and a
      *> split alternate key; OPEN OUTPUT/I-O/INPUT, WRITE, READ by each
      *> key, START with every relation and a key length, READ NEXT and
      *> PREVIOUS, REWRITE, DELETE and the statuses of the failures.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. idxfile.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
           SELECT CUST ASSIGN TO "cust.idx"
               ORGANIZATION IS INDEXED
               ACCESS MODE IS DYNAMIC
               RECORD KEY IS C-ID
               ALTERNATE RECORD KEY IS C-CITY WITH DUPLICATES
               ALTERNATE RECORD KEY IS C-SPLIT = C-LAST C-FIRST
               FILE STATUS IS FS.
       DATA DIVISION.
       FILE SECTION.
       FD CUST.
       01 C-REC.
          05 C-ID     PIC X(4).
          05 C-LAST   PIC X(8).
          05 C-CITY   PIC X(6).
          05 C-FIRST  PIC X(6).
          05 C-BAL    PIC 9(5).
       WORKING-STORAGE SECTION.
       01 FS PIC XX.
       01 I  PIC 99.
       01 IDS   PIC X(40) VALUE "0005000200090001000700030010000400080006".
       01 LASTS PIC X(80) VALUE
          "SMITH   JONES   BROWN   SMITH   ADAMS   JONES   CLARK   BAKER   SMITH   EVANS   ".
       01 CITYS PIC X(60) VALUE
          "OSLO  ROMA  OSLO  BERN  ROMA  OSLO  LIMA  BERN  OSLO  ROMA  ".
       01 FIRSTS PIC X(60) VALUE
          "ANNA  BOB   CARL  DORA  ERIC  FAY   GUS   HANS  IDA   JAN   ".
       PROCEDURE DIVISION.
           OPEN OUTPUT CUST
           DISPLAY "open output " FS
           PERFORM VARYING I FROM 1 BY 1 UNTIL I > 10
               MOVE IDS(I * 4 - 3:4) TO C-ID
               MOVE LASTS(I * 8 - 7:8) TO C-LAST
               MOVE CITYS(I * 6 - 5:6) TO C-CITY
               MOVE FIRSTS(I * 6 - 5:6) TO C-FIRST
               COMPUTE C-BAL = I * 100
               WRITE C-REC
               DISPLAY "write " C-ID " " FS
           END-PERFORM
           MOVE "0003" TO C-ID
           WRITE C-REC
           DISPLAY "write dup " FS
           CLOSE CUST
           DISPLAY "close " FS

           OPEN INPUT CUST
           DISPLAY "open input " FS
           PERFORM UNTIL FS NOT = "00"
               READ CUST NEXT
               IF FS = "00"
                   DISPLAY "next " C-REC
               ELSE
                   DISPLAY "next end " FS
               END-IF
           END-PERFORM
           READ CUST NEXT
           DISPLAY "after end " FS
           MOVE "0007" TO C-ID
           READ CUST KEY IS C-ID
           DISPLAY "by id " FS " " C-REC
           MOVE "0042" TO C-ID
           READ CUST KEY IS C-ID
           DISPLAY "by id missing " FS
           MOVE "ROMA" TO C-CITY
           READ CUST KEY IS C-CITY
           DISPLAY "by city " FS " " C-ID
           MOVE "SMITH" TO C-LAST
           MOVE "DORA" TO C-FIRST
           READ CUST KEY IS C-SPLIT
           DISPLAY "by split " FS " " C-ID
           CLOSE CUST

           OPEN I-O CUST
           DISPLAY "open i-o " FS
           MOVE "0005" TO C-ID
           START CUST KEY >= C-ID
           DISPLAY "start >= " FS
           READ CUST NEXT
           DISPLAY "  " FS " " C-ID
           READ CUST NEXT
           DISPLAY "  " FS " " C-ID
           MOVE "0005" TO C-ID
           START CUST KEY > C-ID
           READ CUST NEXT
           DISPLAY "start > " FS " " C-ID
           MOVE "0005" TO C-ID
           START CUST KEY < C-ID
           READ CUST PREVIOUS
           DISPLAY "start < " FS " " C-ID
           MOVE "0005" TO C-ID
           START CUST KEY <= C-ID
           READ CUST PREVIOUS
           DISPLAY "start <= " FS " " C-ID
           READ CUST PREVIOUS
           DISPLAY "  prev " FS " " C-ID
           MOVE "0011" TO C-ID
           START CUST KEY = C-ID
           DISPLAY "start = missing " FS
           MOVE "0099" TO C-ID
           START CUST KEY > C-ID
           DISPLAY "start > last " FS
           START CUST FIRST
           READ CUST NEXT
           DISPLAY "start first " FS " " C-ID
           START CUST LAST
           READ CUST PREVIOUS
           DISPLAY "start last " FS " " C-ID
           MOVE "OSLO" TO C-CITY
           START CUST KEY = C-CITY
           DISPLAY "start city " FS
           PERFORM 5 TIMES
               READ CUST NEXT
               DISPLAY "  city next " FS " " C-CITY " " C-ID
           END-PERFORM
           MOVE "RO" TO C-CITY
           START CUST KEY >= C-CITY SIZE 2
           DISPLAY "start city size 2 " FS
           READ CUST NEXT
           DISPLAY "  " FS " " C-CITY " " C-ID
           MOVE "JONES" TO C-LAST
           MOVE SPACES TO C-FIRST
           START CUST KEY > C-SPLIT
           DISPLAY "start split " FS
           READ CUST NEXT
           DISPLAY "  " FS " " C-LAST C-FIRST
           MOVE "0004" TO C-ID
           READ CUST
           MOVE "ZURICH" TO C-CITY
           ADD 1 TO C-BAL
           REWRITE C-REC
           DISPLAY "rewrite " FS
           MOVE "0004" TO C-ID
           READ CUST
           DISPLAY "reread " FS " " C-REC
           MOVE "0044" TO C-ID
           MOVE "NOBODY" TO C-LAST
           REWRITE C-REC
           DISPLAY "rewrite missing " FS
           MOVE "0002" TO C-ID
           DELETE CUST
           DISPLAY "delete " FS
           DELETE CUST
           DISPLAY "delete again " FS
           MOVE "0003" TO C-ID
           READ CUST
           MOVE "SMITH" TO C-LAST
           MOVE "DORA" TO C-FIRST
           REWRITE C-REC
           DISPLAY "rewrite dup split " FS
           MOVE "0011" TO C-ID
           MOVE "NEW" TO C-LAST
           MOVE "ROMA" TO C-CITY
           WRITE C-REC
           DISPLAY "write i-o " FS
           WRITE C-REC
           DISPLAY "write i-o dup " FS
           CLOSE CUST
           CLOSE CUST
           DISPLAY "close closed " FS
           READ CUST NEXT
           DISPLAY "read closed " FS

           OPEN INPUT CUST
           MOVE SPACES TO C-CITY
           START CUST KEY >= C-CITY
           PERFORM UNTIL FS NOT = "00"
               READ CUST NEXT
               IF FS = "00"
                   DISPLAY "by city " C-CITY " " C-ID " " C-BAL
               END-IF
           END-PERFORM
           DISPLAY "end " FS
           OPEN INPUT CUST
           DISPLAY "open again " FS
           WRITE C-REC
           DISPLAY "write input " FS
           CLOSE CUST
           STOP RUN.
