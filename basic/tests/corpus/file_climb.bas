' Paths stay inside the station root: ".." never climbs above "\", and the platform's own
' state folder is refused.
PUBLIC FUNCTION Test
  ON ERROR RESUME NEXT
  OPEN "\..\..\..\climbed.txt" FOR OUTPUT AS #1
  PRINT #1, "inside"
  CLOSE #1
  S = "climb:" & ERR
  OPEN "\.station\clock" FOR INPUT AS #1
  S = S & ",state:" & ERR
  FILECOPY "\Flash Disk\..\..\climbed.txt", "\.station\copy.txt"
  S = S & ",copy:" & ERR
  CHDIR "\..\.."
  S = S & ",chdir:" & ERR & "/" & CURDIR
  Test = S
END FUNCTION
