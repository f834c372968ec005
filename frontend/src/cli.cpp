#include "mmcbench/cli.h"

#include <fstream>
#include <iostream>

#include "mmcbench/backends.h"
#include "mmcbench/port_choice.h"
#include "mmcbench/screen.h"
#include "mmcbench/script.h"
#include "mmcbench/session.h"
#include "mmcbench/sim_card.h"
#include "mmcbench/trace_port.h"

namespace mmc {

Options parseCommandLine(const std::vector<std::string>& args, const char* envPort)
{
    Options o;
    bool portGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](const char* name) -> std::string {
            const std::string prefix = std::string(name) + "=";
            if (a.starts_with(prefix))
                return a.substr(prefix.size());
            if (i + 1 >= args.size())
                throw UsageError(std::string("Option ") + name + " needs a value.");
            return args[++i];
        };
        auto is = [&](const char* name) { return a == name || a.starts_with(std::string(name) + "="); };
        if (a == "--help" || a == "-h")
            o.help = true;
        else if (a == "--version")
            o.version = true;
        else if (is("--port")) {
            o.port = value("--port");
            portGiven = true;
        } else if (is("--script"))
            o.script = value("--script");
        else if (is("--trace"))
            o.trace = value("--trace");
        else
            throw UsageError("Unknown argument '" + a + "'; see --help.");
    }
    if (!portGiven)
        o.port = envPort && *envPort ? envPort : kDefaultPort;
    if (o.script.empty() && !o.help && !o.version) {
        for (const auto& a : args)
            if (a == "--script" || a == "--script=")
                throw UsageError("Option --script needs a file name, or - for standard input.");
    }
    return o;
}

std::string usageText(const std::string& program)
{
    return "Usage: " + program + " [--port PORT] [--trace FILE] [--script FILE]\n"
           "Bench tool for an MMC card in SPI mode on a PC parallel port.\n"
           "\n"
           "  --port PORT    ppdev[:DEVICE]             Linux ppdev (default ppdev:/dev/parport0)\n"
           "                 io[:BASE]                  x86 port instructions (default base 0x378)\n"
           "                 sim[:IMAGE][,OPTION...]    simulated card, in memory or on an image file\n"
           "                 Without --port, the environment variable MMC_BENCH_PORT is used.\n"
           "  --trace FILE   record every port access: FILE.vcd as a Value Change Dump,\n"
           "                 any other name as W XX / R XX lines\n"
           "  --script FILE  run operator steps without a window (- reads standard input)\n"
           "  --help         show this text\n"
           "  --version      show the version\n"
           "\n"
           "Simulated card options (sim[:IMAGE],OPTION,OPTION...):\n" +
           sim::optionsHelp();
}

std::string versionText() { return std::string("mmc-bench ") + MMC_BENCH_VERSION + "\n"; }

std::unique_ptr<Port> openPort(const std::string& portText, const std::string& tracePath)
{
    const PortChoice choice = parsePortChoice(portText);
    std::unique_ptr<Port> port;
    switch (choice.kind) {
    case PortChoice::Kind::ppdev: port = openPpdev(choice.device); break;
    case PortChoice::Kind::io: port = openIoPort(choice.base); break;
    case PortChoice::Kind::sim: port = sim::openSimCard(sim::parseSimOptions(choice.simRest)); break;
    }
    if (!tracePath.empty())
        port = openTrace(std::move(port), tracePath);
    return port;
}

int runHeadless(const Options& options, const std::string& program)
{
    if (options.help) {
        std::cout << usageText(program);
        return 0;
    }
    if (options.version) {
        std::cout << versionText();
        return 0;
    }
    std::ifstream file;
    std::istream* in = &std::cin;
    if (options.script != "-") {
        file.open(options.script);
        if (!file) {
            std::cerr << program << ": cannot read the script '" << options.script << "'.\n";
            return 2;
        }
        in = &file;
    }
    std::unique_ptr<Port> port;
    try {
        port = openPort(options.port, options.trace);
    } catch (const PortError& e) {
        std::cerr << program << ": " << e.what() << '\n';
        return 2;
    }
    ScreenModel screen;
    Session session(*port, screen);
    try {
        session.FormCreate();
    } catch (const PortError& e) {
        std::cerr << program << ": " << e.what() << '\n';
        return 2;
    }
    return runScript(session, screen, *in, std::cout, std::cerr);
}

} // namespace mmc
