// The windows of the tray program's tests that open later, found for the
// scripted user (support/user_script.h) once they are up, and a bounded wait.
#pragma once

#include "support/user_script.h"

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QWidget>

// The modal dialog of that object name when it is open; nullptr before.
inline QWidget *OpenModal(const char *name)
{
    QWidget *modal = QApplication::activeModalWidget();
    return modal && modal->isVisible() && modal->objectName() == name ? modal : nullptr;
}

// The exit question when it is open: a message box of Yes and No.
inline QMessageBox *ExitQuestion()
{
    QMessageBox *box = uitest::message_box(QMessageBox::No);
    return box && box->button(QMessageBox::Yes) ? box : nullptr;
}

// Waits up to 5 s for the condition; a gtest failure when it never holds.
#define WAIT_TRUE(cond) EXPECT_TRUE(QTest::qWaitFor([&] { return bool(cond); }, 5000)) << #cond
