#pragma once
#include <string>
#include <vector>

// Term frequencies and TF-IDF vectors of codeword histograms.

// Inverse-document-frequency weight of each codeword from the counts `trainNk` of a
// trial's training videos (each with `lenk` entries): ln(lentrain / df) for a codeword
// counted by df > 0 training videos, 0 for a codeword none of them counts.
std::vector<double> idfWeights(const std::vector<std::vector<int>>& trainNk, int lenk);

// From the counts Nk of one video: TF = Nk / sum(Nk), IDF = weight * TF, each then divided
// by its own sum. Raises an error naming `video` when either sum is zero (a histogram
// without counts, or a video whose codewords all carry weight 0), instead of storing NaN.
void tfidfVectors(const std::vector<int>& Nk, const std::vector<double>& weights, const std::string& video,
                  std::vector<double>& TF, std::vector<double>& IDF);

// The stage: per trial the weights of its training histograms, then per video its
// "TF" and "IDF" records in TFIDF/trial<t>/<stem>.tfidf.
void generateTFIDF();
