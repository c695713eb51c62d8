// Placeholder stages until the learning library they call is available on this branch;
// the stage sources wait in pending/.
#include "heronStages.h"

#include <opencv2/core.hpp>

void learnBaseDTM() { CV_Error(cv::Error::StsBackTrace, "learnBaseDTM is not built yet"); }
void learnTagDTM() { CV_Error(cv::Error::StsBackTrace, "learnTagDTM is not built yet"); }
void annotateVideos() { CV_Error(cv::Error::StsBackTrace, "annotateVideos is not built yet"); }
void computePrecisionRecall() { CV_Error(cv::Error::StsBackTrace, "computePrecisionRecall is not built yet"); }
void printResults() { CV_Error(cv::Error::StsBackTrace, "printResults is not built yet"); }
void tagbreakdown() { CV_Error(cv::Error::StsBackTrace, "tagbreakdown is not built yet"); }
