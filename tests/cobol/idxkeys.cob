      *> Indexed files and the finer points of their keys: START with a key
      *> length on every relation, all records of a duplicated key after
      *> START >= and <=, sparse keys (SUPPRESS WHEN) with and without
      *> duplicates, and REWRITE of a variable-length record to another
      *> length while reading on.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. idxkeys.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
           SELECT ITEMS ASSIGN TO "items.idx"
               ORGANIZATION IS INDEXED
               ACCESS MODE IS DYNAMIC
               RECORD KEY IS I-ID
               ALTERNATE RECORD KEY IS I-GROUP WITH DUPLICATES
               ALTERNATE RECORD KEY IS I-TAG SUPPRESS WHEN SPACES
               ALTERNATE RECORD KEY IS I-BIN WITH DUPLICATES
                   SUPPRESS WHEN ALL "*"
               FILE STATUS IS FS.
           SELECT NOTES ASSIGN TO "notes.idx"
               ORGANIZATION IS INDEXED
               ACCESS MODE IS DYNAMIC
               RECORD KEY IS N-ID
               FILE STATUS IS FS.
       DATA DIVISION.
       FILE SECTION.
       FD ITEMS.
       01 I-REC.
          05 I-ID    PIC X(6).
          05 I-GROUP PIC X(4).
          05 I-TAG   PIC X(4).
          05 I-BIN   PIC X(3).
       FD NOTES RECORD IS VARYING IN SIZE FROM 5 TO 40 CHARACTERS
               DEPENDING ON N-LEN.
       01 N-REC.
          05 N-ID   PIC 9(4).
          05 N-TEXT PIC X(36).
       WORKING-STORAGE SECTION.
       01 FS    PIC XX.
       01 N-LEN PIC 99.
       01 I     PIC 99.
       01 ROWS  PIC X(119) VALUE
          "AAAAAAG001T001A01AAAAABG001    ***AAAABBG002T002A01AAABBBG002    B02AABBBBG001T003***ABBBBBG003T004A01BBBBBBG002    B02".
       PROCEDURE DIVISION.
           OPEN OUTPUT ITEMS
           PERFORM VARYING I FROM 1 BY 1 UNTIL I > 7
               MOVE ROWS(I * 17 - 16:17) TO I-REC
               WRITE I-REC
               DISPLAY "write " I-REC " " FS
           END-PERFORM
           MOVE "CCCCCCG009T001C03" TO I-REC
           WRITE I-REC
           DISPLAY "write taken tag " FS
           MOVE "CCCCCDG009    ***" TO I-REC
           WRITE I-REC
           DISPLAY "write suppressed tag and bin " FS
           CLOSE ITEMS

           OPEN I-O ITEMS
           MOVE "AAB" TO I-ID
           START ITEMS KEY = I-ID SIZE 3
           PERFORM READ-NEXT
           MOVE "AAB" TO I-ID
           START ITEMS KEY < I-ID SIZE 3
           PERFORM READ-PREV
           MOVE "AAA" TO I-ID
           START ITEMS KEY > I-ID SIZE 3
           PERFORM READ-NEXT
           MOVE "AAAB" TO I-ID
           START ITEMS KEY <= I-ID SIZE 4
           PERFORM READ-PREV
           MOVE "AAC" TO I-ID
           START ITEMS KEY = I-ID SIZE 3
           DISPLAY "start = absent prefix " FS

           MOVE "G001" TO I-GROUP
           START ITEMS KEY >= I-GROUP
           PERFORM READ-NEXT 4 TIMES
           MOVE "G002" TO I-GROUP
           START ITEMS KEY <= I-GROUP
           PERFORM READ-PREV 4 TIMES
           MOVE "G0" TO I-GROUP
           START ITEMS KEY >= I-GROUP SIZE 2
           PERFORM READ-NEXT

           MOVE SPACES TO I-TAG
           START ITEMS KEY >= I-TAG
           PERFORM READ-NEXT 5 TIMES
           MOVE HIGH-VALUES TO I-TAG
           START ITEMS KEY <= I-TAG
           PERFORM READ-PREV 5 TIMES
           MOVE SPACES TO I-TAG
           READ ITEMS KEY IS I-TAG
           DISPLAY "read suppressed tag " FS
           MOVE "T003" TO I-TAG
           READ ITEMS KEY IS I-TAG
           DISPLAY "read tag " FS " " I-REC
           MOVE SPACES TO I-BIN
           START ITEMS KEY > I-BIN
           PERFORM READ-NEXT 6 TIMES
           START ITEMS LAST
           PERFORM READ-PREV

           MOVE "AAAAAA" TO I-ID
           READ ITEMS
           MOVE "T004" TO I-TAG
           REWRITE I-REC
           DISPLAY "rewrite to a taken tag " FS
           MOVE "T009" TO I-TAG
           REWRITE I-REC
           DISPLAY "rewrite to a new tag " FS
           MOVE "T009" TO I-TAG
           REWRITE I-REC
           DISPLAY "rewrite keeping its tag " FS
           MOVE SPACES TO I-TAG
           MOVE "***" TO I-BIN
           REWRITE I-REC
           DISPLAY "rewrite to suppressed keys " FS
           MOVE SPACES TO I-TAG
           START ITEMS KEY >= I-TAG
           PERFORM READ-NEXT 4 TIMES
           CLOSE ITEMS

           OPEN OUTPUT NOTES
           PERFORM VARYING I FROM 1 BY 1 UNTIL I > 4
               MOVE SPACES TO N-REC
               MOVE I TO N-ID
               MOVE ALL "note" TO N-TEXT
               COMPUTE N-LEN = 5 + I * 3
               WRITE N-REC
           END-PERFORM
           CLOSE NOTES
           OPEN I-O NOTES
           MOVE 0 TO N-ID
           START NOTES KEY > N-ID
           PERFORM UNTIL FS NOT = "00"
               MOVE SPACES TO N-REC
               READ NOTES NEXT
               IF FS = "00"
                   DISPLAY "note " N-LEN " " N-REC
                   IF N-ID = 2
                       MOVE "longer than it was" TO N-TEXT
                       MOVE 30 TO N-LEN
                       REWRITE N-REC
                       DISPLAY "rewrite longer " FS
                   END-IF
                   IF N-ID = 3
                       MOVE 6 TO N-LEN
                       REWRITE N-REC
                       DISPLAY "rewrite shorter " FS
                   END-IF
               ELSE
                   DISPLAY "end " FS
               END-IF
           END-PERFORM
           PERFORM VARYING I FROM 2 BY 1 UNTIL I > 3
               MOVE SPACES TO N-REC
               MOVE I TO N-ID
               READ NOTES
               DISPLAY "read " FS " " N-LEN " " N-REC
           END-PERFORM
           CLOSE NOTES
           STOP RUN.

       READ-NEXT.
           MOVE SPACES TO I-REC
           READ ITEMS NEXT
           DISPLAY "next " FS " " I-REC.

       READ-PREV.
           MOVE SPACES TO I-REC
           READ ITEMS PREVIOUS
           DISPLAY "prev " FS " " I-REC.
