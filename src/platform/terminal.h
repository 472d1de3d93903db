// The console: the terminal on standard output, driven the way a text-mode screen
// would be, and plain text wherever no terminal listens.
//
// Standard output is a "smart" terminal when it is a tty and TERM is set and not
// "dumb". Only then is an escape sequence ever sent: ANSI colours (unless NO_COLOR is
// set and not empty), the cursor hidden and shown, a move to a column. Anywhere else
// (the nightly scheduler, a file, a pipe) the console keeps the current row itself, so
// that what is printed reads as the screen would show it.
//
// Console text is code page 437, as on the board: its glyphs are shown as Unicode in a
// UTF-8 locale and as plain ASCII stand-ins in any other, or where no converter is.
//
// While the cursor is hidden, a signal that ends or stops the run shows it first.
#pragma once

#include <cstddef>

struct ConsoleSetup {
  bool tty;    // standard output is a terminal
  bool smart;  // ... and escape sequences may be sent to it
  bool color;  // ... and colours are wanted
  bool utf8;   // the locale's character set is UTF-8
};

// Looks at standard output, TERM, NO_COLOR and the locale.
ConsoleSetup detect_console();

class Console {
 public:
  // The text-mode colour numbers that the program uses.
  enum Color {
    kGreen = 2,
    kRed = 4,
    kLightGrey = 7,
    kDarkGrey = 8,
    kLightMagenta = 13,
    kYellow = 14,
    kWhite = 15
  };

  explicit Console(const ConsoleSetup& setup);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void hide_cursor();
  // Gives the cursor back and leaves no colour in force. Safe to call more than once.
  void restore();

  // Console text in colour |color|. A line feed in it moves one row down and keeps the
  // column, as on the text-mode screen.
  void write(int color, const char* cp437_text);
  // Moves the cursor to column |column| (from 1) of its current row.
  void move_to_column(int column);
  // Plain text on standard output; a line feed there returns to column 1.
  void print(const char* text);
  // The bulletin's bytes, unchanged, except on a UTF-8 terminal, which is shown the
  // picture with code page 437 turned into Unicode. Returns 0, or the errno of the
  // write that failed.
  int write_bulletin(const char* data, std::size_t size);
  // Sends everything written so far; before anything goes to standard error, so that
  // the screen shows it all in order.
  void flush();

 private:
  void put_glyph(unsigned char c);
  void emit_row();
  void put_cell(unsigned char c);
  // A line feed: a console one keeps the column, one on standard output returns to 1.
  void end_row(bool keep_column);

  ConsoleSetup setup_;
  bool cursor_hidden_ = false;

  // The current row, for a console without a smart terminal: cells in code page 437.
  static constexpr int kColumns = 256;
  unsigned char row_[kColumns];
  int row_length_ = 0;
  int column_ = 0;  // from 0
};
