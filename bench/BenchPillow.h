// BenchPillow.h - Pillow for the benchmarks: one Python process running PillowWorker.py, which
// stays up for the whole run and is spoken to one line at a time.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// A Python process running PillowWorker.py, spoken to one line at a time.
class Pillow {
public:
    bool Start(const std::string& python, const std::string& script)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv{const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()), nullptr};
        const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (spawned != 0) {
            close(in[1]);
            close(out[0]);
            pid_ = -1;
            return false;
        }
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
        const std::string hello = ReadLine();
        if (hello.rfind("ready ", 0) != 0)
            return false;
        version_ = hello.substr(6);
        return true;
    }

    ~Pillow()
    {
        if (to_ != nullptr)
            std::fclose(to_);
        if (from_ != nullptr)
            std::fclose(from_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }

    // The answer's words after "ok"; fails the run on an error.
    std::string Ask(const std::string& line)
    {
        std::fprintf(to_, "%s\n", line.c_str());
        std::fflush(to_);
        const std::string answer = ReadLine();
        if (answer.rfind("ok", 0) != 0)
        {
            std::fprintf(stderr, "benchmark: Pillow: %s: %s\n", line.c_str(), answer.c_str());
            std::exit(1);
        }
        return answer.size() > 3 ? answer.substr(3) : std::string();
    }

    double Timed(const std::string& line) { return std::atof(Ask(line).c_str()); }
    const std::string& Version() const { return version_; }

private:
    std::string ReadLine()
    {
        std::string line;
        for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';)
            line.push_back(static_cast<char>(c));
        return line;
    }

    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    std::string version_;
};

} // namespace bench
