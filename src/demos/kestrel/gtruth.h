#pragma once
#include <fstream>
#include <string>
#include <vector>

// Ground-truth files: one video per line, six comma-separated fields
//   class (1 to 9), unused, split ("1" training, "2" test), path fields a, b, c.
// The video lies in videos/a/b/c and its stem a_b_c names its output files.
using GtruthRow = std::vector<std::string>;
using GtruthRows = std::vector<GtruthRow>;

// Reads the next line of `str` (a final carriage return is dropped) and splits it at
// every ",": an empty field between commas or before the first one is kept, the empty
// field after a final comma is dropped, and an empty line gives no field.
std::vector<std::string> getNextLineAndSplitIntoTokens(std::ifstream& str);

// The rows of the ground-truth file at `fpath`, in file order; empty lines are skipped.
// Raises an error naming the file (and the line) when the file cannot be opened or a row
// has fewer than six fields, a class field other than a whole number from 1 to 9, a split
// field other than "1" or "2", a path field that is not a plain name (empty, "." or "..",
// or holding "/"), or the video stem of an earlier row.
GtruthRows readGtruthFile(std::string fpath);

// Field accessors of a row read by readGtruthFile.
inline bool isTrainingRow(const GtruthRow& row) { return row[2] == "1"; }
inline bool isTestRow(const GtruthRow& row) { return row[2] == "2"; }
int classOf(const GtruthRow& row);
std::string videoStem(const GtruthRow& row);
std::string videoFolder(const GtruthRow& row);  // under the experiment's videos/ folder

// The number of training rows.
int countTrainingRows(const GtruthRows& rows);

// Reads the ground truth of every trial and stops with a message before any work when a
// trial has no training or no test row, names a training video that the first trial's
// file does not list (base mixtures are learned only for those), or names a video, read by
// a base mixture or a histogram that is not stored yet, whose folder is missing or holds no
// descriptor, or that cannot hold a patch window or has colour channels, or whose data file
// is not a regular file holding what the descriptor announces. Every file is refused unless
// it is a regular file, before it is opened.
void checkGtruthFiles();
