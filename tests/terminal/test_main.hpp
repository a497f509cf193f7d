#pragma once
// main() for the terminal suites: HOME in a fresh temporary folder, so capture
// files and settings never touch the real home, then the Qt test runner.
#include <QApplication>
#include <QTemporaryDir>
#include <QtTest>

#define TERMINAL_TEST_MAIN(TestClass)                          \
  int main(int argc, char** argv) {                            \
    QTemporaryDir home;                                        \
    qputenv("HOME", home.path().toLocal8Bit());                \
    QApplication app(argc, argv);                              \
    TestClass tc;                                              \
    return QTest::qExec(&tc, argc, argv);                      \
  }
