#pragma once

// The engine behind SyncEngine's interface, for the tests of its internals:
// its public operations and its helpers.

#include "core/sync_engine/engine_impl.hpp"

namespace tavrel::test {

class SyncEngineProbe : public SyncEngine::Impl {
public:
    explicit SyncEngineProbe(SyncCallbacks callbacks = {}, SyncEngineOptions options = {})
        : Impl(std::move(callbacks), std::move(options)) {}

    State& state() { return *_state; }
};

}  // namespace tavrel::test
