      *> Sequential file of variable-length records: OPEN OUTPUT, EXTEND,
      *> INPUT and I-O, WRITE, READ to the end, REWRITE of the record read
      *> and the statuses of the failures.  A fixed-length file holds its
      *> records and nothing else (read back as text), also after a
      *> REWRITE; a new file in a missing directory answers 30.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. seqfile.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
           SELECT LOGF ASSIGN TO "log.seq"
               ORGANIZATION IS SEQUENTIAL
               FILE STATUS IS FS.
           SELECT OPTIONAL NOFILE ASSIGN TO "absent.seq"
               ORGANIZATION IS SEQUENTIAL
               FILE STATUS IS FS2.
           SELECT MISSING ASSIGN TO "missing.seq"
               ORGANIZATION IS SEQUENTIAL
               FILE STATUS IS FS2.
           SELECT FIXF ASSIGN TO "fixed.seq"
               ORGANIZATION IS SEQUENTIAL
               FILE STATUS IS FS.
           SELECT FIXTEXT ASSIGN TO "fixed.seq"
               ORGANIZATION IS LINE SEQUENTIAL
               FILE STATUS IS FS.
           SELECT NODIR ASSIGN TO "./nodir/new.seq"
               ORGANIZATION IS SEQUENTIAL
               FILE STATUS IS FS2.
       DATA DIVISION.
       FILE SECTION.
       FD LOGF RECORD IS VARYING IN SIZE FROM 4 TO 30 CHARACTERS
               DEPENDING ON LEN.
       01 L-REC PIC X(30).
       FD NOFILE.
       01 N-REC PIC X(10).
       FD MISSING.
       01 M-REC PIC X(10).
       FD FIXF.
       01 F-REC PIC X(5).
       FD FIXTEXT.
       01 T-REC PIC X(20).
       FD NODIR.
       01 D-REC PIC X(5).
       WORKING-STORAGE SECTION.
       01 FS  PIC XX.
       01 FS2 PIC XX.
       01 LEN PIC 99.
       01 I   PIC 99.
       PROCEDURE DIVISION.
           OPEN OUTPUT LOGF
           DISPLAY "open output " FS
           PERFORM VARYING I FROM 1 BY 1 UNTIL I > 6
               MOVE ALL "ABCDEFGHIJ" TO L-REC
               MOVE I TO L-REC(1:2)
               COMPUTE LEN = 4 + I * 3
               WRITE L-REC
               DISPLAY "write " I " " FS
           END-PERFORM
           MOVE 2 TO LEN
           WRITE L-REC
           DISPLAY "write too short " FS
           READ LOGF
           DISPLAY "read output " FS
           CLOSE LOGF
           OPEN EXTEND LOGF
           DISPLAY "open extend " FS
           MOVE "07 extended" TO L-REC
           MOVE 11 TO LEN
           WRITE L-REC
           DISPLAY "write extend " FS
           CLOSE LOGF
           OPEN INPUT LOGF
           DISPLAY "open input " FS
           PERFORM UNTIL FS NOT = "00"
               MOVE SPACES TO L-REC
               READ LOGF
                   AT END DISPLAY "at end " FS
                   NOT AT END DISPLAY "read " FS " " L-REC
               END-READ
           END-PERFORM
           READ LOGF
           DISPLAY "read after end " FS
           CLOSE LOGF
           OPEN I-O LOGF
           DISPLAY "open i-o " FS
           MOVE 30 TO LEN
           REWRITE L-REC
           DISPLAY "rewrite before read " FS
           READ LOGF
           READ LOGF
           MOVE "02 rewritten" TO L-REC
           MOVE 10 TO LEN
           REWRITE L-REC
           DISPLAY "rewrite " FS
           WRITE L-REC
           DISPLAY "write i-o " FS
           CLOSE LOGF
           OPEN INPUT LOGF
           READ LOGF
           MOVE SPACES TO L-REC
           READ LOGF
           DISPLAY "reread " FS " " L-REC
           CLOSE LOGF
           OPEN INPUT NOFILE
           DISPLAY "open optional " FS2
           READ NOFILE
           DISPLAY "read optional " FS2
           CLOSE NOFILE
           OPEN INPUT MISSING
           DISPLAY "open missing " FS2
           CLOSE MISSING
           DISPLAY "close missing " FS2
           OPEN OUTPUT NODIR
           DISPLAY "open output in a missing directory " FS2
           OPEN OUTPUT FIXF
           PERFORM VARYING I FROM 1 BY 1 UNTIL I > 3
               MOVE "REC" TO F-REC
               MOVE I TO F-REC(4:2)
               WRITE F-REC
           END-PERFORM
           CLOSE FIXF
           OPEN I-O FIXF
           READ FIXF
           READ FIXF
           MOVE "NEW02" TO F-REC
           REWRITE F-REC
           DISPLAY "rewrite fixed " FS
           CLOSE FIXF
           OPEN INPUT FIXTEXT
           MOVE SPACES TO T-REC
           READ FIXTEXT
           DISPLAY "fixed file as text " FS " [" T-REC "]"
           CLOSE FIXTEXT
           STOP RUN.
