#pragma once
// Run parameters of plover: built-in defaults, optionally overridden by a key=value file.
#include <string>

#include "utils/configParser.h"
#include "video/PatchOptions.h"

class VidSeqSegmParams {
public:
    int inputType;                    // not used by the program
    std::string vidpath;              // video path pattern, one optional integer conversion
    int trainvidnum;                  // index of the training video
    int totalvids;                    // videos 0 .. totalvids-1 are segmented
    int winxy;                        // patch width and height
    int winz;                         // patch depth in frames
    int stepxy;                       // patch step in x and y while learning
    int stepz;                        // patch step in frames while learning
    PatchOptions::norm_type ntype;    // patch normalisation
    double bkvar;                     // minimum patch variance (0: no test)
    int bkvarf;                       // frames left out at each end in the variance test
    int K;                            // mixture components (segment labels)
    int n;                            // state dimension
    double reg;                       // covariance regularisation value
    int nfrm;                         // training frames used; 0 uses all
    int stepxy2;                      // patch step in x and y while segmenting
    int stepz2;                       // patch step in frames while segmenting
    int filtxy;                       // majority-vote window in x and y
    int filtz;                        // majority-vote window in frames
    bool fsave;                       // read, not used
    std::string savepath;             // output root
    std::string savename;             // run folder under savepath

    VidSeqSegmParams()
        : inputType(0),
          vidpath("../../testdata/vidsegm/ocean-fire-noborder/ocean-fire-noborder.y"),
          trainvidnum(1),
          totalvids(1),
          winxy(5),
          winz(5),
          stepxy(4),
          stepz(4),
          ntype(PatchOptions::NORM_ZM),
          bkvar(0.0),
          bkvarf(0),
          K(2),
          n(2),
          reg(50.0),
          nfrm(0),
          stepxy2(4),
          stepz2(4),
          filtxy(5),
          filtz(5),
          fsave(true),
          savepath("../../testdata/vidsegm/ocean-fire-noborder/"),
          savename("rslt") {}

    // Applies the keys present in the file on top of the current values. The file is read
    // and checked whole before anything changes; a key that is none of these is ignored with
    // a warning on standard error; conversions run in this fixed key order, so the first
    // failing key here decides the message.
    void updateFromFile(const std::string& fpath) {
        ConfigFile cfg(fpath);
        cfg.warnUnknownKeys({"totalvids", "trainvidnum", "savepath", "savename", "vidpath", "winxy", "winz", "stepxy",
                             "stepz", "ntype", "bkvar", "bkvarf", "K", "n", "reg", "nfrm", "stepxy2", "stepz2",
                             "filtxy", "filtz", "fsave"});
        readKey(cfg, "totalvids", totalvids);
        readKey(cfg, "trainvidnum", trainvidnum);
        readKey(cfg, "savepath", savepath);
        readKey(cfg, "savename", savename);
        readKey(cfg, "vidpath", vidpath);
        readKey(cfg, "winxy", winxy);
        readKey(cfg, "winz", winz);
        readKey(cfg, "stepxy", stepxy);
        readKey(cfg, "stepz", stepz);
        if (cfg.keyExists("ntype"))  // stored in the enumeration unchanged
            ntype = static_cast<PatchOptions::norm_type>(cfg.getValueOfKey<int>("ntype"));
        readKey(cfg, "bkvar", bkvar);
        readKey(cfg, "bkvarf", bkvarf);
        readKey(cfg, "K", K);
        readKey(cfg, "n", n);
        readKey(cfg, "reg", reg);
        readKey(cfg, "nfrm", nfrm);
        readKey(cfg, "stepxy2", stepxy2);
        readKey(cfg, "stepz2", stepz2);
        readKey(cfg, "filtxy", filtxy);
        readKey(cfg, "filtz", filtz);
        if (cfg.keyExists("fsave"))
            fsave = cfg.getValueOfKey<int>("fsave") != 0;
    }

    // Sets `member` from the file when the file holds `key`; read as the member's type.
    template <typename T>
    static void readKey(const ConfigFile& cfg, const std::string& key, T& member) {
        if (cfg.keyExists(key))
            member = cfg.getValueOfKey<T>(key);
    }
};
