/*
 * Keeps the shared signal pool and a logger for the derived monitors.
 */
#include "user/autodelivery/file_monitor.h"

FileMonitor::FileMonitor(std::shared_ptr<bv::qsk::BroadcastSignalPool> signalPool)
    : signalPool_(std::move(signalPool)), log_(logger::getLogger("FileMonitor")) {}
