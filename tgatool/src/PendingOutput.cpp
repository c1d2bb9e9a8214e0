// PendingOutput.cpp - the host library's outputs in tgatool's words.
#include "PendingOutput.h"

#include <cerrno>

namespace tgatool {

// Puts the host library's file identities and outputs into C++ terms, with plain true or false
// results and failures as text. A PendingOutput holds at most one output: Create opens it, Commit
// hands it over, and the destructor discards one never committed.
bool IdentityOf(const std::string& path, FileIdentity& identity)
{
    return TgaFileIdentityOf(path.c_str(), &identity) == 1;
}

bool IdentityOfDescriptor(int descriptor, FileIdentity& identity)
{
    return TgaFileIdentityOfDescriptor(descriptor, &identity) == 1;
}

std::string OutputFailure(const TgaHostError& error, bool noClobber)
{
    std::string words = error.message;
    // Only a target that already exists earns the hint; other failures have nothing to do with the
    // option.
    if (noClobber && error.code == TGA_HOST_ERROR_FILE && error.systemError == EEXIST)
        words += " (--no-clobber)";
    return words;
}

bool PendingOutput::Create(const std::string& finalPath, const OutputRules& rules, std::string& error)
{
    // An output left from an earlier Create is given up before its pointer is overwritten.
    TgaOutputDiscard(output_);
    TgaOutputRules outputRules;
    TgaOutputRulesInit(&outputRules);
    outputRules.noClobber = rules.noClobber ? 1 : 0;
    if (rules.inputs != nullptr) {
        outputRules.inputCount = static_cast<int32_t>(rules.inputs->size());
        outputRules.inputs = rules.inputs->data();
    }
    noClobber_ = rules.noClobber;
    TgaHostError failure{};
    output_ = TgaOutputCreate(finalPath.c_str(), &outputRules, &failure);
    if (output_ == nullptr)
        error = OutputFailure(failure, noClobber_);
    return output_ != nullptr;
}

bool PendingOutput::Commit(std::string& error)
{
    TgaHostError failure{};
    TgaOutput* output = output_;
    // Let go before the commit, so that the destructor does not discard the same output again,
    // even when the commit fails.
    output_ = nullptr;
    if (TgaOutputCommit(output, &failure) == TGA_HOST_OK)
        return true;
    error = OutputFailure(failure, noClobber_);
    return false;
}

} // namespace tgatool
