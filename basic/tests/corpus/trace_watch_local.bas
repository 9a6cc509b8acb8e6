SUB T
L = 1
TRON L
L = 2: L = 3
END SUB
CALL T
