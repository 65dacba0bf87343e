// A plug-in view as the tests' plug-ins and hosts make it: a label (child of
// the view parent, or its own window) as its window, a title it owns, its
// category and closable mark, and the id AddView gave.
#pragma once

#include <kesta/msglayer.h>
#include <kesta/plugin.h>

#include <QLabel>
#include <QPointer>

#include <string>

class TestView final : public IPluginView {
public:
    TestView(QWidget *parent, std::u16string title, int32_t category = 0)
        : label_(new QLabel(QString::fromStdU16String(title), parent)), title_(std::move(title)), category_(category)
    {
        window_ = kesta::msg::create_window(label_, [](uint32_t, uintptr_t, intptr_t) { return intptr_t(0); });
    }
    // The label goes with the view unless its parent took it already.
    ~TestView() { delete label_.data(); }
    int32_t Init(IApplicationModule *) override { return 0; }
    void Release() override {}
    int32_t GetId() override { return id; }
    int32_t GetCategory() override { return category_; }
    PluginInstance GetResourceInstance() override { return nullptr; }
    PluginWindow GetWindow() override { return window_; }
    int32_t GetImageId() override { return 0; }
    PluginText GetTitle() override { return title_.c_str(); }
    bool GetFlag() override { return closable; }
    int32_t Reserved9(intptr_t, intptr_t) override { return 0; }
    int32_t Reserved10(intptr_t, intptr_t) override { return 0; }

    QLabel *Label() const { return label_.data(); }
    int32_t id = 0;
    bool closable = false;

private:
    QPointer<QLabel> label_;
    std::u16string title_;
    int32_t category_;
    PluginWindow window_ = nullptr;
};
