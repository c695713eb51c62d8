#pragma once

// The stages of the experiment, run in this order by main. Each skips every unit of work
// whose output file exists and writes each output only once the unit is complete.

// One mixture per video of list.vec, learned from the video's patches.
void learnBaseDTM();
// Per trial and tag, the pooled base mixtures of the tag's training videos reduced by HEM.
void learnTagDTM();
// Per trial and video, the tags ranked by the video's likelihood under each tag mixture.
void annotateVideos();
// Per trial, precision, recall and F-measure of the test videos' rankings at every level.
void computePrecisionRecall();
// The report averaged over the trials, on standard output and in results/results.txt.
void printResults();
// The mean number of training videos of each tag over the trials, on standard output.
void tagbreakdown();
