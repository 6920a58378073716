/*
 * Compares the calling thread with the one a contract names, and ends the process on a mismatch.
 * The two predicates only answer; fail() reports to the log and standard error, then aborts.
 */
#include "Platform/ThreadCheck.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Platform/DispatchQueue.h"
#include "Platform/Log.h"

namespace kelvra::threadcheck {

bool onMainThread() {
    auto* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

bool onQueue(const DispatchQueue* queue) {
    if (!queue) return true;
    QThread* thread = queue->thread();
    return !thread || QThread::currentThread() == thread;
}

void fail(const char* contract, const char* file, int line) {
    // Qt makes a QThread object for threads it did not start, so this works there too; such a
    // thread usually has no name.
    std::string caller = QThread::currentThread()->objectName().toStdString();
    if (caller.empty()) caller = "unnamed";
    // Errors reach the log file before the call returns; standard error shows it in a test's output.
    KLOG_ERROR("thread contract broken: {} expected at {}:{}, called on thread \"{}\"", contract,
               file, line, caller);
    std::fprintf(stderr, "thread contract broken: %s expected at %s:%d, called on thread \"%s\"\n",
                 contract, file, line, caller.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace kelvra::threadcheck
