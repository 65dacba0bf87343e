/*
 * Holds the program's one settings object, finds Orvel.ini in the program's folder and reads it
 * through CIniFile; each load problem goes to the warning log, prefixed by the path.
 */
#include "orvel_settings.h"

#include <kesta/log.h>
#include <kesta/platform.h>

OrvelSettings &OrvelSettings::Instance()
{
    static OrvelSettings settings;
    return settings;
}

std::string OrvelSettings::DefaultPath()
{
    char *folder = kesta_folder_get(KESTA_FOLDER_PROGRAM);
    if (!folder) return {};
    std::string path = std::string(folder) + "/Orvel.ini";
    // Freed once copied into the path.
    kesta_free(folder);
    return path;
}

bool OrvelSettings::Load(const std::string &path)
{
    ini_.SetPath(path);
    return ini_.Load();
}

void OrvelSettings::LogProblem() const
{
    for (const std::string &problem : ini_.Problems())
        kesta_log_write(KESTA_LOG_WARNING, (ini_.Path() + ": " + problem).c_str());
}
