      *> Relative file: WRITE by relative key, READ by key and NEXT, START
      *> with each relation, REWRITE, DELETE and the statuses of the
      *> failures.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. relfile.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
           SELECT SLOTS ASSIGN TO "slots.rel"
               ORGANIZATION IS RELATIVE
               ACCESS MODE IS DYNAMIC
               RELATIVE KEY IS RK
               FILE STATUS IS FS.
       DATA DIVISION.
       FILE SECTION.
       FD SLOTS.
       01 S-REC.
          05 S-NUM  PIC 99.
          05 S-TEXT PIC X(10).
       WORKING-STORAGE SECTION.
       01 FS PIC XX.
       01 RK PIC 9(4).
       01 I  PIC 99.
       PROCEDURE DIVISION.
           OPEN OUTPUT SLOTS
           DISPLAY "open output " FS
           PERFORM VARYING I FROM 2 BY 3 UNTIL I > 20
               MOVE I TO RK S-NUM
               MOVE "slot" TO S-TEXT
               WRITE S-REC
               DISPLAY "write " I " " FS
           END-PERFORM
           MOVE 5 TO RK
           WRITE S-REC
           DISPLAY "write taken " FS
           CLOSE SLOTS
           OPEN INPUT SLOTS
           PERFORM UNTIL FS NOT = "00"
               READ SLOTS NEXT
               IF FS = "00" DISPLAY "next " S-REC ELSE DISPLAY "end " FS END-IF
           END-PERFORM
           MOVE 8 TO RK
           READ SLOTS
           DISPLAY "by key 8 " FS " " S-REC
           MOVE 9 TO RK
           READ SLOTS
           DISPLAY "by key 9 " FS
           MOVE 99 TO RK
           READ SLOTS
           DISPLAY "by key 99 " FS
           CLOSE SLOTS
           OPEN I-O SLOTS
           MOVE 9 TO RK
           START SLOTS KEY >= RK
           DISPLAY "start >= 9 " FS
           READ SLOTS NEXT
           DISPLAY "  " FS " " S-REC
           MOVE 11 TO RK
           START SLOTS KEY > RK
           READ SLOTS NEXT
           DISPLAY "start > 11 " FS " " S-REC
           MOVE 11 TO RK
           START SLOTS KEY = RK
           READ SLOTS NEXT
           DISPLAY "start = 11 " FS " " S-REC
           MOVE 10 TO RK
           START SLOTS KEY < RK
           READ SLOTS PREVIOUS
           DISPLAY "start < 10 " FS " " S-REC
           MOVE 10 TO RK
           START SLOTS KEY <= RK
           READ SLOTS PREVIOUS
           DISPLAY "start <= 10 " FS " " S-REC
           MOVE 10 TO RK
           START SLOTS KEY = RK
           DISPLAY "start = 10 " FS
           MOVE 50 TO RK
           START SLOTS KEY > RK
           DISPLAY "start > 50 " FS
           MOVE 14 TO RK
           READ SLOTS
           MOVE "changed" TO S-TEXT
           REWRITE S-REC
           DISPLAY "rewrite 14 " FS
           MOVE 5 TO RK
           DELETE SLOTS
           DISPLAY "delete 5 " FS
           MOVE 5 TO RK
           MOVE 5 TO S-NUM
           MOVE "again" TO S-TEXT
           WRITE S-REC
           DISPLAY "write 5 " FS
           MOVE 1 TO RK
           MOVE 1 TO S-NUM
           WRITE S-REC
           DISPLAY "write 1 " FS
           CLOSE SLOTS
           OPEN INPUT SLOTS
           PERFORM UNTIL FS NOT = "00"
               READ SLOTS NEXT
               IF FS = "00" DISPLAY "next " S-REC ELSE DISPLAY "end " FS END-IF
           END-PERFORM
           CLOSE SLOTS
           STOP RUN.
