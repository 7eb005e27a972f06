module korvel/tests/oracle/tmpl

go 1.19
