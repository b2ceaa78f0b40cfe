#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>

#include "fake_llm.hpp"
#include "model/wrapper/llama_engine.hpp"
#include "model/wrapper/model_catalog.hpp"
#include "platform/clock/clock.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"
#include "platform/log/logger.hpp"
#include "support/temp_root.hpp"

namespace quenlith::model::testing {

// An engine over the scripted layer, a models folder holding both pack files, a settable
// environment, eight processors, captured logs and background work that runs when the test says.
class EngineTest : public ::testing::Test {
public:
    void SetUp() override {
        writePackFile(ModelCatalog::visionModelFile);
        writePackFile(ModelCatalog::visionMmprojFile);
    }

    std::shared_ptr<LlamaEngine> makeEngine(int processors = 8) {
        LlamaEngine::Dependencies deps;
        deps.llm = llm.table();
        deps.modelsDirectory = models.path().string();
        deps.environment = [this](const char* name) -> std::optional<std::string> {
            const auto it = environment.find(name);
            return it != environment.end() ? std::optional<std::string>(it->second) : std::nullopt;
        };
        deps.processorCount = processors;
        deps.logSink = logs;
        deps.dispatcher = dispatcher;
        deps.clock = clock;
        return std::make_shared<LlamaEngine>(std::move(deps));
    }

    void writePackFile(std::string_view name) { std::ofstream(models.path() / std::string(name)) << "weights"; }

    bool logged(std::string_view message) const {
        for (const auto& line : logs->messages()) {
            if (line == message) {
                return true;
            }
        }
        return false;
    }

    // A generation that loads the model (the usual way to get one loaded).
    static Generation loadByGenerating(LlamaEngine& engine) {
        return engine.generate("system", "user", std::nullopt, 8);
    }

    FakeLlm llm;
    quenlith::testing::TempRoot models;
    std::map<std::string, std::string> environment;
    std::shared_ptr<platform::log::CapturingSink> logs = std::make_shared<platform::log::CapturingSink>();
    std::shared_ptr<platform::clock::FakeClock> clock = std::make_shared<platform::clock::FakeClock>();
    std::shared_ptr<platform::dispatch::VirtualDispatcher> dispatcher =
        std::make_shared<platform::dispatch::VirtualDispatcher>(clock);
};

} // namespace quenlith::model::testing
