#pragma once
#include <string>
#include <vector>

// `dtgen heron <folder>`: writes the small data tree of the tag annotation experiment
// into <folder> (the experiment's root): videos/ with one volume directory per video,
// list.vec, the ground-truth file and the trial file. Returns the exit status.
int runHeron(const std::vector<std::string>& args);
