// The update check: the installed products from the registry, the request
// "client.xml" built from them, posted to the update server named in
// updater.ini, and the answer "server.xml" read into the offered products.
// Operations give 0 or -1 and log every failure in the updater's log.
//
// Registry (HKLM, only read here):
//   Software\KESTA\updater  "updateversion"  the updater's version
//   Software\KESTA\<product> "supportupdate" (a text beginning with '0':
//                            the product takes part), "name", "uid", "version"
// Files in the user's data folder: client.xml, server.xml.
#pragma once

#include "updater/settings.h"
#include "updater/xmlparse.h"

#include <string>
#include <vector>

namespace kesta::updater {

// The largest answer of the update server that is read; a longer one fails
// the check instead of being cut and parsed.
constexpr int32_t kMaxAnswerBytes = 81920;

// The number sent as "system": Windows version codes by platform id
// (1 Windows 9x, 2 NT), major, minor and build number; 0 for every other
// system, this one included.
int SystemCode(int platformId, int major, int minor, int build);

// The value of an application/x-www-form-urlencoded field: every byte but
// letters, digits and "-._~" as %XX.
std::string FormEncode(std::string_view bytes);

class GetUpdateInfo {
public:
    explicit GetUpdateInfo(UpdaterSettings settings = UpdaterSettings());

    // Reads the server address, builds and saves client.xml, posts it and
    // reads server.xml. On success the offered products are in offered().
    int runUpdateCheck();
    int getUpdateVersion();
    int enumReg();
    // Posts "xml=" and the percent-encoded request file to the server and
    // stores the answer (status 200, at most kMaxAnswerBytes) as server.xml.
    int PostRequest(const std::string &requestPath, const std::u16string &serverUrl);

    const std::vector<SoftwareRecord> &installed() const { return installed_; }
    const std::vector<SoftwareRecord> &offered() const { return xml_.softwares(); }
    const char16_t *updateVersion() const { return updateVersion_; }
    const std::string &requestPath() const { return requestPath_; }
    const std::string &answerPath() const { return answerPath_; }
    const UpdaterSettings &settings() const { return settings_; }
    // true when the last answer came over https from a server whose
    // certificate and host name were verified: only then may a package it
    // names be started.
    bool answerVerified() const { return answerVerified_; }

private:
    int buildRequest();
    // The request and answer paths in the user's data folder, made when missing.
    bool makePaths();

    UpdaterSettings settings_;
    char16_t updateVersion_[32] = {};
    std::vector<SoftwareRecord> installed_;
    std::string requestPath_;
    std::string answerPath_;
    XmlParse xml_;
    bool answerVerified_ = false;
};

}  // namespace kesta::updater
