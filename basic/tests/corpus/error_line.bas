' line 1
' line 2
PUBLIC FUNCTION Test
  X = 1
  Test = "before"
  ' line 6
  Y = X / 0
  Test = "after"
END FUNCTION
