#pragma once
#include <string>
#include <vector>

// Nearest-neighbour classification of TF and TF-IDF vectors.

// 0.5 * sum over i of |v1[i] - v2[i]| / (v1[i] + v2[i]), skipping entries whose sum is 0.
// The length of vec1 decides how many entries are compared.
double chiSquareDist(std::vector<double>& vec1, std::vector<double>& vec2);

// acos of the sum over i of sqrt(v1[i] * v2[i]) (the Bhattacharyya coefficient of two
// distributions), the sum clamped to [0, 1] so that rounding never makes it NaN.
double squareRootDist(std::vector<double>& vec1, std::vector<double>& vec2);

// The class voted by the nn training vectors nearest to testVec (type 1: chi-square
// distance, otherwise square-root distance). Neighbours are ordered by distance, then by
// training index, NaN last; with fewer than nn training vectors all of them vote. The
// class with most votes wins, the lowest class id on a tie.
int getClassNN(std::vector<double>& testVec, std::vector<std::vector<double>>& alltrainVec, int type, int nn,
               std::vector<std::string>& trainClassIds);

// The 8 predictions for one test video, in method order: TF then IDF vectors; within each
// chi-square then square-root distance; within each 1 then 3 neighbours.
std::vector<int> classifyVideo(std::vector<double>& testTF, std::vector<double>& testIDF,
                               std::vector<std::vector<double>>& trainTF, std::vector<std::vector<double>>& trainIDF,
                               std::vector<std::string>& trainClassIds);

// The stage: per trial the predictions of every test video in
// NNClassification/trial<t>/nnclassrslt.bin (record "results").
void doNNClassification();
