#include "orvel_app.h"

#include "cert_selector.h"
#include "host.h"
#include "orvel_log.h"
#include "orvel_settings.h"
#include "shell_command.h"
#include "skin.h"
#include "string_table.h"

#include <kesta/log.h>
#include <kesta/platform.h>
#include <kesta/qt_program.h>

#include <QApplication>
#include <QScreen>

namespace {

std::string Utf8(const std::u16string &text) { return QString::fromStdU16String(text).toStdString(); }

// The instance's warnings, once the log is set up.
void LogWarnings(const SingleInstance &instance)
{
    for (const std::string &text : instance.Warnings()) kesta_log_write(KESTA_LOG_WARNING, text.c_str());
}

} // namespace

COrvelApp::~COrvelApp()
{
    if (!started_) return;
    plugins_.Release();
    frame_.reset();
    orvel_log::Close();
}

bool COrvelApp::InitInstance(const std::string &programFolder, std::unique_ptr<TrayArea> area)
{
    OrvelSettings &settings = OrvelSettings::Instance();
    const std::string iniFile = programFolder.empty() ? std::string() : programFolder + "/Orvel.ini";
    if (!instance_.Claim()) {
        // A later start that could not reach the first says so in the log,
        // which it sets up for that alone.
        const bool ownLog = !instance_.Warnings().empty() && !orvel_log::Configured();
        if (ownLog) {
            settings.Load(iniFile);
            orvel_log::SetUp(settings.IsWriteLog());
        }
        LogWarnings(instance_);
        if (ownLog) orvel_log::Close();
        return false;
    }
    started_ = true;

    settings.Load(iniFile);
    OrvelStringTable &strings = OrvelStringTable::Instance();
    const int32_t language = kesta_ui_language_id();
    strings.Build(programFolder, language);
    // Qt's standard buttons (Yes, No, OK, Cancel) in the same language,
    // the token watcher's message boxes among them.
    kesta::LoadQtTranslation(language);
    COrvelModule &module = COrvelModule::Instance();
    module.SetLanguageId(uint16_t(language));
    orvel_log::SetUp(settings.IsWriteLog());
    LogWarnings(instance_);
    settings.LogProblem();
    if (!strings.Problem().empty()) kesta_log_write(KESTA_LOG_WARNING, strings.Problem().c_str());
    // From here on crash reports land beside the log and name the program.
    orvel_log::InstallCrashHandler(Utf8(strings.Text("title")), Utf8(strings.Text("string_orvel_file_id")));

    skinLoaded_ = LoadSkin(ProgramFile(programFolder, settings.SkinPath()), app_);
    if (!skinLoaded_) kesta_log_write(KESTA_LOG_WARNING, "the skin package was not loaded; Qt's own look is used");

    frame_ = std::make_unique<COrvelMainFrame>(&module, programFolder, std::move(area));
    frame_->resize(kFrameWidth, kFrameHeight);
    frame_->Centre();
    frame_->setWindowTitle(QString::fromStdU16String(strings.Text("title")));
    frame_->hide();
    QObject::connect(&instance_, &SingleInstance::ShowRequested, frame_.get(), [frame = frame_.get()] {
        kesta_log_write(KESTA_LOG_TRACE, "another start of Orvel: the main frame is shown");
        frame->OpenFrame();
    });

    InstallCertSelector(&module);
    RegisterHostServices(&module);
    plugins_.Load(programFolder, &module);
    COrvelViewManager::Instance().ShowFirstView();
    frame_->hide();
    CopySubscriptions();
    kesta_log_write(KESTA_LOG_TRACE, "Orvel started");
    return true;
}

void COrvelApp::CopySubscriptions()
{
    IPluginObject *object = nullptr;
    if (COrvelModule::Instance().QueryObject(GUID_MessageEventManagerFactory, &object) != 1 || !object) return;
    auto *manager = static_cast<IMessageEventManager *>(static_cast<IMessageEventManagerFactory *>(object)->Create());
    if (!manager) return;
    IMessageEvent *event = manager->GetMessageEvent();
    IVectorEncapsulation<uint32_t> *messages = event ? event->GetMessages() : nullptr;
    if (messages) {
        for (int32_t i = 0; i < messages->GetCount(); ++i) {
            const uint32_t message = messages->GetAt(i);
            IVectorEncapsulation<PluginWindow> *windows = event->GetWindows(message);
            if (!windows) break;
            std::vector<PluginWindow> list;
            for (int32_t j = 0; j < windows->GetCount(); ++j) list.push_back(windows->GetAt(j));
            if (!list.empty()) frame_->AddForwarding(message, list);
            DestroyVector(windows);
        }
        DestroyVector(messages);
    }
    if (event) DestroyMessageEvent(event);
    manager->Release();
}

// The crash handler, installed by main before anything else and given its
// texts during start-up, stays until the process ends: the release of the
// plug-ins after the loop is reported like everything else.
int COrvelApp::Run() { return app_.exec(); }
