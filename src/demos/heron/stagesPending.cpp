// Placeholder stages until the learning library they call is available on this branch;
// the stage sources wait in pending/.
#include "heronStages.h"

#include <opencv2/core.hpp>

void learnBaseDTM() { CV_Error(cv::Error::StsError, "learnBaseDTM is not built yet"); }
void learnTagDTM() { CV_Error(cv::Error::StsError, "learnTagDTM is not built yet"); }
void annotateVideos() { CV_Error(cv::Error::StsError, "annotateVideos is not built yet"); }
void computePrecisionRecall() { CV_Error(cv::Error::StsError, "computePrecisionRecall is not built yet"); }
void printResults() { CV_Error(cv::Error::StsError, "printResults is not built yet"); }
void tagbreakdown() { CV_Error(cv::Error::StsError, "tagbreakdown is not built yet"); }
