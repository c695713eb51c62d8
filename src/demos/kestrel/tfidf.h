#pragma once
#include <string>
#include <vector>

// Term frequencies and TF-IDF vectors of codeword histograms.

// Inverse-document-frequency weight of each codeword from the counts `trainNk` of a
// trial's training videos (each with `lenk` entries): ln(lentrain / df) for a codeword
// counted by df > 0 training videos, 0 for a codeword none of them counts.
std::vector<double> idfWeights(const std::vector<std::vector<int>>& trainNk, int lenk);

// From the counts Nk of one video: TF = Nk / sum(Nk), IDF = weight * TF, each then divided
// by its own sum. Raises an error naming `video` for a histogram without counts. A video
// whose codewords all carry weight 0 gets NaN in every IDF entry (0/0) and a warning on
// standard error naming `video`; its TF vector is computed as for any other video.
void tfidfVectors(const std::vector<int>& Nk, const std::vector<double>& weights, const std::string& video,
                  std::vector<double>& TF, std::vector<double>& IDF);

// The records "TF" and "IDF" of a stored .tfidf file read back: raises, naming the file at
// `path` with the advice to remove it, unless each holds `lenk` entries from 0 to 1 (IDF may
// also be NaN in every entry, as tfidfVectors stores an undefined one) and the TF entries
// sum to 1 up to rounding, or are all 0.
void checkTfidf(const std::vector<double>& TF, const std::vector<double>& IDF, int lenk, const std::string& path);

// The stage: per trial the weights of its training histograms, then per video its
// "TF" and "IDF" records in TFIDF/trial<t>/<stem>.tfidf.
void generateTFIDF();
