' The directory and file statements and their error codes.
PUBLIC FUNCTION Test
  ON ERROR RESUME NEXT
  OPEN "a.txt" FOR OUTPUT AS #1
  PRINT #1, "alpha"
  CLOSE #1
  FILECOPY "a.txt", "b.txt"
  S = "copy:" & ERR
  FILECOPY "a.txt", "b.txt"
  S = S & ",onto:" & ERR
  FILECOPY "", "c.txt"
  S = S & ",empty:" & ERR
  KILL "*.txt"
  S = S & ",wild:" & ERR & "/" & FILELEN("a.txt")
  KILL "b.txt"
  S = S & ",kill:" & ERR
  KILL "b.txt"
  S = S & ",again:" & ERR
  NAME "a.txt" AS "c.txt"
  S = S & ",name:" & ERR & "/" & FILELEN("c.txt")
  OPEN "a.txt" FOR OUTPUT AS #1
  CLOSE #1
  NAME "a.txt" AS "c.txt"
  S = S & ",onto:" & ERR
  X = FILELEN("none.txt")
  S = S & ",filelen:" & ERR & "/" & FILELEN("")
  MKDIR "Dir"
  S = S & ",mkdir:" & ERR
  MKDIR "Dir"
  S = S & ",again:" & ERR
  MKDIR ""
  S = S & ",empty:" & ERR
  CHDIR "Nowhere"
  S = S & ",chdir:" & ERR
  CHDIR ""
  S = S & ",empty:" & ERR
  NAME "Dir" AS "Folder"
  S = S & ",name dir:" & ERR
  CHDIR "Folder"
  NAME "\Flash Disk\Folder" AS "\Flash Disk\Moved"
  S = S & ",moved:" & CURDIR
  RMDIR "\Flash Disk\Moved"
  S = S & ",rmdir:" & ERR & "/" & CURDIR
  RMDIR "Moved"
  S = S & ",again:" & ERR
  RMDIR ""
  S = S & ",empty:" & ERR
  NAME "x" AS "y"
  S = S & ",short:" & ERR
  Test = S
END FUNCTION
