// What the test plug-ins report to the test: an object the test registers
// with the module under kRecorderGuid; each plug-in looks it up by GUID,
// as a plug-in looks up the host's services.
#pragma once

#include <kesta/plugin.h>

#include <string>
#include <vector>

inline constexpr PluginGuid kRecorderGuid = {
    0x0DDBA11, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};

// What the failing test plug-in registers and subscribes before it fails.
inline constexpr PluginGuid kFailedPluginGuid = {
    0x0FA11ED, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x79}};
inline constexpr uint32_t kFailedPluginMessage = 0x8123;

class IRecorder : public IPluginObject {
public:
    virtual void Record(const char *event, const char *plugin) = 0;

protected:
    ~IRecorder() = default;
};

// The tests' recorder: each event as "<event> <plugin>".
class EventRecorder final : public IRecorder {
public:
    int32_t Init(IApplicationModule *) override { return 0; }
    void Release() override {}
    void Record(const char *event, const char *plugin) override
    {
        events.push_back(std::string(event) + " " + plugin);
    }
    std::vector<std::string> events;
};
