      *> What the runtime carries between the program and the handler:
      *> record lengths (DEPENDING ON) and relative keys after READ and
      *> WRITE, a key named over a field, SORT USING and GIVING, DELETE
      *> FILE of an open, a closed and a missing file.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. sortdel.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
           SELECT VARS ASSIGN TO "vars.seq"
               ORGANIZATION IS SEQUENTIAL
               FILE STATUS IS FS.
           SELECT SORTED ASSIGN TO "sorted.seq"
               ORGANIZATION IS SEQUENTIAL
               FILE STATUS IS FS.
           SELECT WORK ASSIGN TO "sortwork".
           SELECT SLOTS ASSIGN TO "slots2.rel"
               ORGANIZATION IS RELATIVE
               ACCESS MODE IS SEQUENTIAL
               RELATIVE KEY IS RK
               FILE STATUS IS FS.
           SELECT NAMED ASSIGN TO "named.idx"
               ORGANIZATION IS INDEXED
               ACCESS MODE IS DYNAMIC
               RECORD KEY IS N-KEY = N-CODE
               FILE STATUS IS FS.
       DATA DIVISION.
       FILE SECTION.
       FD VARS RECORD VARYING FROM 3 TO 12 DEPENDING ON LEN.
       01 V-REC PIC X(12).
       FD SORTED RECORD VARYING FROM 3 TO 12 DEPENDING ON LEN.
       01 O-REC PIC X(12).
       SD WORK RECORD VARYING FROM 3 TO 12 DEPENDING ON LEN.
       01 W-REC.
          05 W-KEY PIC X(3).
          05 FILLER PIC X(9).
       FD SLOTS.
       01 S-REC PIC X(8).
       FD NAMED.
       01 N-REC.
          05 N-TEXT PIC X(20).
          05 N-CODE PIC X(6).
       WORKING-STORAGE SECTION.
       01 FS  PIC XX.
       01 LEN PIC 99.
       01 RK  PIC 9(4).
       01 I   PIC 99.
       01 DATA-TABLE VALUE "pear   04fig    03apple  05kiwi   06plum   12".
          05 ROW OCCURS 5.
             10 ROW-TEXT PIC X(7).
             10 ROW-LEN  PIC 99.
       PROCEDURE DIVISION.
           OPEN OUTPUT VARS
           PERFORM VARYING I FROM 1 BY 1 UNTIL I > 5
               MOVE ROW-LEN (I) TO LEN
               MOVE ROW-TEXT (I) TO V-REC
               WRITE V-REC
               DISPLAY "write " LEN " " FS
           END-PERFORM
           CLOSE VARS
           OPEN INPUT VARS
           MOVE 0 TO LEN
           PERFORM 6 TIMES
               READ VARS
               DISPLAY "read " FS " length " LEN " >" V-REC (1:LEN) "<"
           END-PERFORM
           CLOSE VARS
           SORT WORK ON DESCENDING KEY W-KEY USING VARS GIVING SORTED
           OPEN INPUT SORTED
           PERFORM 6 TIMES
               READ SORTED
               IF FS = "00" DISPLAY "sorted >" O-REC "<" ELSE DISPLAY "sorted " FS END-IF
           END-PERFORM
           DELETE FILE SORTED
           DISPLAY "delete open " FS
           CLOSE SORTED
           DELETE FILE SORTED
           DISPLAY "delete closed " FS
           OPEN INPUT SORTED
           DISPLAY "open deleted " FS
           DELETE FILE SORTED
           DISPLAY "delete missing " FS

           OPEN OUTPUT SLOTS
           PERFORM 3 TIMES
               MOVE "slot" TO S-REC
               WRITE S-REC
               DISPLAY "write slot " RK " " FS
           END-PERFORM
           CLOSE SLOTS
           OPEN INPUT SLOTS
           MOVE 0 TO RK
           PERFORM 4 TIMES
               READ SLOTS NEXT
               DISPLAY "next slot " RK " " FS
           END-PERFORM
           CLOSE SLOTS

           OPEN OUTPUT NAMED
           MOVE "first" TO N-TEXT
           MOVE "B00002" TO N-CODE
           WRITE N-REC
           DISPLAY "write named " FS
           MOVE "first" TO N-TEXT
           MOVE "A00001" TO N-CODE
           WRITE N-REC
           DISPLAY "write named " FS
           CLOSE NAMED
           OPEN INPUT NAMED
           MOVE "B00002" TO N-CODE
           READ NAMED KEY IS N-KEY
           DISPLAY "read named " FS " " N-REC
           MOVE LOW-VALUES TO N-CODE
           START NAMED KEY >= N-KEY
           READ NAMED NEXT
           DISPLAY "first named " FS " " N-CODE
           CLOSE NAMED
           STOP RUN.
