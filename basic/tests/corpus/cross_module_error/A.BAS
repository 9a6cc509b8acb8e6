PUBLIC DECLARE FUNCTION Half(N)
PUBLIC FUNCTION Test
  ON ERROR RESUME NEXT
  Test = "start"
  X = Half(0)
  Test = "not reached"
END FUNCTION
