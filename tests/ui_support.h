#pragma once
// One QApplication for a whole window test program, on the offscreen platform unless the
// environment names another.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <memory>

namespace uisupport {

class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // The window keeps review state in the application-data folder: never the real one.
        appdata_ = std::make_unique<QTemporaryDir>();
        qputenv("APPDATA", appdata_->path().toLocal8Bit());
        static int argc = 1;
        static char name[] = "tavilo-tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
    }
    void TearDown() override {
        delete app_;
        appdata_.reset();
    }

  private:
    QApplication* app_ = nullptr;
    std::unique_ptr<QTemporaryDir> appdata_;
};

}  // namespace uisupport
