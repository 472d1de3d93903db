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
// UTF-8 locale and as plain ASCII stand-ins in any other.
//
// On Windows the terminal is a console (GetConsoleMode; NUL and pipes are none), which
// is written in UTF-16 whatever its code page, with the same escape sequences (or their
// work done through the console API where it takes none); off a console the console's
// output code page stands in for the locale.
//
// While the cursor is hidden, a signal that ends or stops the run shows it first.
//
// The console is best-effort: once a write to it fails (a pipe whose reader has gone,
// a terminal hung up), nothing more is sent to it, and the run goes on. Only the
// bulletin itself, when it goes to standard output, reports its write errors.
#pragma once

#include <cstddef>

#include "platform/terminal.h"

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

  // On a smart terminal, what is written between these two (one line, with the cursor
  // left where the last write put it) is drawn again on a new line when the run is
  // continued after a stop, so that what comes next still lands in it: the shell has
  // written its own lines meanwhile. Anything written afterwards ends that.
  void begin_redrawn_line();
  void end_redrawn_line();

 private:
  // Every byte for standard output but the bulletin's goes through here.
  void out(const char* data, std::size_t size);
  void out(char c) { out(&c, 1); }
  // An escape sequence with one number in it.
  void out_escape(const char* format, int number);
  // A write failed: the console is given up for the rest of the run.
  void give_up();
  void disarm_redraw();
  void put_glyph(unsigned char c);
  void emit_row();
  void put_cell(unsigned char c);
  // A line feed: a console one keeps the column, one on standard output returns to 1.
  void end_row(bool keep_column);

  ConsoleSetup setup_;
  bool cursor_hidden_ = false;
  bool gone_ = false;

  // The line drawn again after a stop, the cursor hidden first: read by the signal
  // handler while armed_, and so changed only while it is not.
  char redraw_[512];
  std::size_t redraw_length_ = 0;
  bool recording_ = false;
  bool redraw_full_ = false;
  bool armed_ = false;

  // The current row, for a console without a smart terminal: cells in code page 437.
  static constexpr int kColumns = 256;
  unsigned char row_[kColumns];
  int row_length_ = 0;
  int column_ = 0;  // from 0
};
