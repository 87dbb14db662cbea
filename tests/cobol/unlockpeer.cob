      *> The other program of unlocker: reads record 0001 WITH LOCK once.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. unlockpeer.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
           SELECT F ASSIGN TO "unlock.idx"
               ORGANIZATION IS INDEXED
               ACCESS MODE IS DYNAMIC
               RECORD KEY IS K
               LOCK MODE IS MANUAL
               FILE STATUS IS FS.
       DATA DIVISION.
       FILE SECTION.
       FD F.
       01 R.
          05 K PIC X(4).
          05 T PIC X(10).
       WORKING-STORAGE SECTION.
       01 FS PIC XX.
       PROCEDURE DIVISION.
           OPEN I-O F
           MOVE "0001" TO K
           READ F WITH LOCK
           DISPLAY "peer read with lock " FS
           CLOSE F
           STOP RUN.
