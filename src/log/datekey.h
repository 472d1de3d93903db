// The date key: the text by which the log's first line of a day is found, such as
// "6th March, 1994", for the day four days before today.
#pragma once

#include "core/date.h"

constexpr int kDateKeySize = 80;

// The day four days before |today|. Every year divisible by four counts as a leap
// year, 2100 too: the board's own calendar does the same, and the key must match it.
Date window_start(const Date& today);

// Writes |day| as the log writes a date, "%d%s %s, %d": "6th March, 1994". The
// suffix goes by the day's last digit alone, as on the board: 11st, 12nd, 13rd.
void format_date(const Date& day, char (&text)[kDateKeySize]);

// Writes the key of the day four days before |today| into |date_key|.
void make_datekey(const Date& today, char (&date_key)[kDateKeySize]);
