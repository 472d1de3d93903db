# Run at build time for the Windows ZIP:
#   cmake -DIN=<text file> -DOUT=<copy> -P crlf.cmake
# copies a text file with CR LF line ends, as Notepad and type show it on any Windows.
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
