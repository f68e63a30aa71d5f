// Both programs' command lines, parsed in the process itself: the options
// they yield, and the help, version and usage errors they end with instead.
// The real programs' statuses and output are checked end to end in
// download_test and serve_test.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "download_options.hpp"
#include "serve_options.hpp"

namespace {

// An argv as main receives it; getopt_long may permute it, so each parse
// gets its own.
class Argv {
public:
    // Builds strings_ in full before taking a pointer into it: growing the vector moves its
    // strings, and a short string keeps its characters inside itself, so an earlier pointer would
    // dangle. With program "download" and args {"-h"}, strings_ holds two entries and pointers_
    // three.
    Argv(const char* program, const std::vector<std::string>& args) : strings_{program} {
        strings_.insert(strings_.end(), args.begin(), args.end());
        // The loop goes by non-const reference, so data() yields the writable char* an argv needs,
        // and yields it from the stored string rather than from a copy that ends with the
        // iteration.
        for (auto& s : strings_) pointers_.push_back(s.data());
        // C and C++ promise main that argv[argc] is null, and code that walks an argv may stop
        // there, so the array ends the same way here.
        pointers_.push_back(nullptr);
    }
    // Counted from strings_, since pointers_ is one longer by its closing null.
    int argc() const { return static_cast<int>(strings_.size()); }
    // Permuting the arguments reorders the entries of pointers_ and leaves strings_ as it was. The
    // pointer is good only while this object lives.
    char** argv() { return pointers_.data(); }

private:
    // Owns the characters that pointers_ refers to, so it must not grow, shrink or have a string
    // reassigned once the constructor is done.
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// Runs download's parser on args, which leave out the program name. The result holds either the
// options or the CliExit that ends the program, and the tests tell them apart with std::get_if.
// getopt_long keeps its position in globals and this is called many times in one process, so the
// tests also depend on each parse starting its scan afresh.
app::Parsed<app::DownloadOptions> parse_download(const std::vector<std::string>& args,
                                                 const char* program = "download") {
    // A local: the argument texts are gone when the function returns, so a caller may use the
    // result only as far as it owns its text.
    Argv a(program, args);
    return app::parse_download_options(a.argc(), a.argv());
}
// The same for serve. The default program name matters, because the usage texts expected below
// have "serve" written into them.
app::Parsed<app::ServeOptions> parse_serve(const std::vector<std::string>& args, const char* program = "serve") {
    Argv a(program, args);
    return app::parse_serve_options(a.argc(), a.argv());
}

// Serves twice: as the head of the help text, and before the reason in each usage error that
// download_usage builds. A new option of download therefore changes the expected text of both
// kinds of case from this one place.
const std::string DOWNLOAD_USAGE =
    "uso: download [-h] [--version] [-v | -q] [-4 | -6] [-r PROTOCOL] [-H HOST] [-p PORT] [--any-server-port] [-c] [--sha256 HEX] [--retry N] [--retry-max-time S] (-d DST | -o FILE) -n NAME\n";
// Adjacent literals join into one string, so each line needs its own \n and the continuation lines
// carry their indentation as part of the expected text.
const std::string SERVE_USAGE =
    "uso: serve [-h] [-v | -q] [-4 | -6] [-H HOST] [-p PORT] [--max-transfers N] [--max-per-client N]\n"
    "           [--ipv4-prefix N] [--ipv6-prefix N] [--request-rate N] [--request-burst N]\n"
    "           [--total-request-rate N] [--total-request-burst N] [--max-rate BYTES]\n"
    "           [--no-fast-retransmit] -d DIR\n";

// The help texts as the programs have always printed them, byte for byte.
const std::string DOWNLOAD_HELP = DOWNLOAD_USAGE + R"(
Cliente download Stop & Wait UDP - Ostrevan

opciones:
  -h, --help            muestra esta ayuda y termina
  --version             muestra la versión y termina
  -v, --verbose         Muestra lo que cambia en cada transferencia; -vv, también cada paquete
  -q, --quiet
  -r PROTOCOL, --protocol PROTOCOL
                        Protocolo de recuperación: stop_and_wait | selective_repeat (default: stop_and_wait)
  -H HOST, --host HOST  IP del servidor (default: 127.0.0.1)
  -p PORT, --port PORT  Puerto (default: 9000)
  --any-server-port     Acepta la respuesta al HANDSHAKE desde cualquier puerto de HOST, no solo desde PORT
  -d DST, --dst DST     Directorio destino donde guardar el archivo
  -n NAME, --name NAME  Nombre del archivo a descargar
  -o FILE, --output FILE
                        Archivo local donde guardarlo, en lugar de DST/NAME; - para la salida estándar (los
                        registros y el progreso van entonces a la salida de errores). Con -d, gana -o
  -c, --continue        Continúa un archivo ya empezado: conserva sus trozos enteros y pide el resto
                        (si el servidor lo permite; si no, lo descarga entero). No con -o -
  --sha256 HEX          SHA-256 esperado del archivo (64 cifras hexadecimales); si no coincide, termina
                        con estado 1
  --retry N             Reintenta hasta N veces, desde un socket nuevo y continuando lo recibido, una
                        descarga que falla por algo que otro intento puede remediar: el servidor no
                        responde, está ocupado o corta la transferencia (default: 0)
  --retry-max-time S    Ningún reintento empieza pasados S segundos del primer intento (default: 0, sin
                        límite)
  -4, --ipv4            Solo IPv4: HOST se resuelve a una dirección IPv4
  -6, --ipv6            Solo IPv6: HOST se resuelve a una dirección IPv6
)";

// SERVE_USAGE must stand above this, as strings at namespace scope in one file are initialised in
// order of definition. It ends in a newline and the raw literal begins with another, which makes
// the blank line between usage and description. Every space and line break inside the literal is
// compared too.
const std::string SERVE_HELP = SERVE_USAGE + R"(
Servidor de archivos UDP (Stop & Wait y Selective Repeat) - Ostrevan

opciones:
  -h, --help            muestra esta ayuda y termina
  --version             muestra la versión y termina
  -v, --verbose         Muestra lo que cambia en cada transferencia; -vv, también cada paquete
  -q, --quiet
  -d DIR, --dir DIR     Directorio cuyos archivos se sirven
  -H HOST, --host HOST  Dirección IPv4 o IPv6, o nombre, donde escuchar (default: 127.0.0.1; 0.0.0.0 para toda la
                        red IPv4; :: para toda la red en IPv4 e IPv6)
  -p PORT, --port PORT  Puerto (default: 9000; 0 elige uno libre)
  --max-transfers N     Transferencias simultáneas como máximo (default: 32)
  --max-per-client N    Transferencias simultáneas por red de cliente (default: 4)
  --ipv4-prefix N       Bits de una dirección IPv4 que forman la red del cliente (default: 32)
  --ipv6-prefix N       Bits de una dirección IPv6 que forman la red del cliente (default: 64)
  --request-rate N      Solicitudes por segundo que admite cada red, de forma sostenida (default: 20);
                        las que superan el ritmo se descartan sin respuesta
  --request-burst N     Solicitudes seguidas que admite cada red (default: 60)
  --total-request-rate N
                        Solicitudes por segundo que admiten todas las redes juntas, de forma sostenida
                        (default: 200); las que superan el ritmo se descartan sin respuesta
  --total-request-burst N
                        Solicitudes seguidas que admiten todas las redes juntas (default: 600)
  --max-rate BYTES      Bytes por segundo que envía cada transferencia como máximo (default: sin límite)
  --no-fast-retransmit  En selective repeat, reenviar un paquete perdido solo al vencer su temporizador
  -4, --ipv4            Solo IPv4: HOST se resuelve a una dirección IPv4
  -6, --ipv6            Solo IPv6: HOST se resuelve a una dirección IPv6, y :: no acepta clientes IPv4
)";

// ---------------------------------------------------------------------------
// Command lines that end the program before it runs.

struct ExitCase {
    // Becomes the last part of the test's name, so it has to be unique within the suite and made
    // of letters, digits and underscores, as GoogleTest demands.
    const char* label;
    bool serve;  // serve's command line; otherwise download's
    // Without the program's name, which Argv puts in front.
    std::vector<std::string> args;
    // Filled in the order status, standard output, standard error: help and version give {0, text,
    // ""}, a usage error {2, "", text}.
    app::CliExit want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ExitCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.label; }

class EndsBeforeRunning : public testing::TestWithParam<ExitCase> {};

// Feeds the arguments to both parsers and then looks at just the result that c.serve selects. What
// the other parser makes of them is ignored, so a case need not make sense to both programs.
TEST_P(EndsBeforeRunning, WithTheStatusAndText) {
    const auto& c = GetParam();
    const auto download = parse_download(c.args);
    const auto serve = parse_serve(c.args);
    // get_if gives null when the parse yielded options instead of an exit. Otherwise it points
    // into download or serve, which is why both are named locals and not temporaries.
    const app::CliExit* got = c.serve ? std::get_if<app::CliExit>(&serve) : std::get_if<app::CliExit>(&download);
    // An ASSERT, not an EXPECT, because the lines after it dereference got.
    ASSERT_NE(got, nullptr) << "the program would run";
    EXPECT_EQ(got->status, c.want.status);
    // Both streams are compared in every case, so a help text that also wrote to the error stream,
    // or a usage error that leaked into standard output, would fail.
    EXPECT_EQ(got->out, c.want.out);
    EXPECT_EQ(got->err, c.want.err);
}

// Whole expected result of a refused download command line: status 2, nothing on standard output,
// and the usage followed by one line for the reason. For "argumento no reconocido: -x" that last
// line reads "download: error: argumento no reconocido: -x".
app::CliExit download_usage(const std::string& reason) {
    return {2, "", DOWNLOAD_USAGE + "download: error: " + reason + "\n"};
}
// Its serve counterpart. Only the reason differs between cases, so a change to the common layout
// is made here and in download_usage, not case by case.
app::CliExit serve_usage(const std::string& reason) { return {2, "", SERVE_USAGE + "serve: error: " + reason + "\n"}; }

// Many cases turn on how long names may be shortened. "--he" fits only --help, and "--vers" only
// --version, but "--ver" also fits --verbose and "--p" fits both --protocol and --port, so those
// two are refused as ambiguous. Numeric limits are probed just outside: 3999 where 4000 is the
// least, 1000001 where 1000000 is the most. FT_PACKAGE_VERSION is joined to its neighbours as a
// literal, so it has to be defined as a quoted string.
INSTANTIATE_TEST_SUITE_P(
    Cli, EndsBeforeRunning,
    testing::Values(
        ExitCase{"DownloadHelp", false, {"-h"}, {0, DOWNLOAD_HELP, ""}},
        ExitCase{"DownloadHelpByPrefix", false, {"--he", "-d", "D"}, {0, DOWNLOAD_HELP, ""}},
        // Help and --version end the parse before the -v/-q conflict is judged.
        ExitCase{"DownloadHelpBeforeConflict", false, {"-d", "D", "-h", "-v", "-q"}, {0, DOWNLOAD_HELP, ""}},
        ExitCase{"DownloadVersion", false, {"--vers", "-v", "-q"}, {0, "download (ostrevan) " FT_PACKAGE_VERSION "\n", ""}},
        ExitCase{"DownloadUnknownOption", false, {"--bogus", "-d", "D", "-n", "x"},
                 download_usage("argumento no reconocido o ambiguo: --bogus")},
        ExitCase{"DownloadUnknownShortOption", false, {"-x", "-d", "D", "-n", "x"},
                 download_usage("argumento no reconocido: -x")},
        ExitCase{"DownloadAmbiguousPrefix", false, {"--p", "9", "-d", "D", "-n", "x"},
                 download_usage("argumento no reconocido o ambiguo: --p")},
        ExitCase{"DownloadVersionOrVerbose", false, {"--ver", "-d", "D", "-n", "x"},
                 download_usage("argumento no reconocido o ambiguo: --ver")},
        ExitCase{"DownloadMissingValue", false, {"-n", "x", "-d"}, download_usage("argumento -d/--dst: se esperaba un valor")},
        ExitCase{"DownloadFlagGivenAValue", false, {"--verbose=1", "-d", "D", "-n", "x"},
                 download_usage("argumento -v/--verbose: no admite un valor")},
        ExitCase{"DownloadLongOnlyFlagGivenAValue", false, {"--any-server-port=1", "-d", "D", "-n", "x"},
                 download_usage("argumento --any-server-port: no admite un valor")},
        ExitCase{"DownloadVerboseWithQuiet", false, {"-v", "-q", "-d", "D", "-n", "x"},
                 download_usage("argumento -q/--quiet: no se permite con -v/--verbose")},
        ExitCase{"DownloadBothFamilies", false, {"-4", "-d", "D", "-n", "x", "--ipv6"},
                 download_usage("argumento -6/--ipv6: no se permite con -4/--ipv4")},
        ExitCase{"DownloadPositional", false, {"-d", "D", "-n", "x", "extra"},
                 download_usage("argumento no reconocido: extra")},
        ExitCase{"DownloadPortNotANumber", false, {"-p", "90x", "-d", "D", "-n", "x"},
                 download_usage("argumento -p/--port: número entero no válido: '90x'")},
        ExitCase{"DownloadMissingName", false, {"-d", "D"}, download_usage("faltan argumentos obligatorios: -n/--name")},
        ExitCase{"DownloadMissingDestination", false, {"-n", "x"},
                 download_usage("faltan argumentos obligatorios: -d/--dst o -o/--output")},
        ExitCase{"DownloadMissingBoth", false, {}, download_usage("faltan argumentos obligatorios: -d/--dst o -o/--output, -n/--name")},
        // The digest is checked as it is parsed, before anything is sent.
        ExitCase{"DownloadDigestTooShort", false, {"-d", "D", "-n", "x", "--sha256", "abc"},
                 download_usage("argumento --sha256: se esperan 64 cifras hexadecimales: 'abc'")},
        ExitCase{"DownloadDigestNotHex", false,
                 {"-d", "D", "-n", "x", "--sha256", "z" + std::string(63, '0')},
                 download_usage("argumento --sha256: se esperan 64 cifras hexadecimales: 'z" + std::string(63, '0') +
                                "'")},
        ExitCase{"DownloadContinueStandardOutput", false, {"-c", "-o", "-", "-n", "x"},
                 download_usage("-c/--continue no se puede usar con -o -")},
        ExitCase{"DownloadRetryNegative", false, {"-d", "D", "-n", "x", "--retry", "-1"},
                 download_usage("argumento --retry: se espera un número entero de 0 a 10000: '-1'")},
        ExitCase{"DownloadRetryMaxTimeNotAWholeNumber", false, {"-d", "D", "-n", "x", "--retry-max-time=1.5"},
                 download_usage("argumento --retry-max-time: se espera un número entero de 0 a 1000000: '1.5'")},
        // Both options begin with --retr.
        ExitCase{"DownloadRetryPrefixAmbiguous", false, {"-d", "D", "-n", "x", "--retr", "3"},
                 download_usage("argumento no reconocido o ambiguo: --retr")},
        ExitCase{"ServeHelp", true, {"--help"}, {0, SERVE_HELP, ""}},
        ExitCase{"ServeVersion", true, {"--version", "-d", "/nonexistent"}, {0, "serve (ostrevan) " FT_PACKAGE_VERSION "\n", ""}},
        ExitCase{"ServeMissingDir", true, {}, serve_usage("falta el argumento obligatorio: -d/--dir")},
        ExitCase{"ServeVerboseWithQuiet", true, {"-d", "D", "-v", "-q"},
                 serve_usage("argumento -q/--quiet: no se permite con -v/--verbose")},
        ExitCase{"ServeBothFamilies", true, {"-d", "D", "-6", "-4"},
                 serve_usage("argumento -6/--ipv6: no se permite con -4/--ipv4")},
        ExitCase{"ServePortOutOfRange", true, {"-d", "D", "-p", "70000"},
                 serve_usage("argumento -p/--port: se espera un número entero de 0 a 65535: '70000'")},
        ExitCase{"ServeLongOnlyFlagGivenAValue", true, {"-d", "D", "--no-fast-retransmit=yes"},
                 serve_usage("argumento --no-fast-retransmit: no admite un valor")},
        ExitCase{"ServeMaxRateTooLow", true, {"-d", "D", "--max-rate", "3999"},
                 serve_usage("argumento --max-rate: se espera un número entero de 4000 a 100000000000: '3999'")},
        ExitCase{"ServeTotalRateZero", true, {"-d", "D", "--total-request-rate", "0"},
                 serve_usage("argumento --total-request-rate: se espera un número entero de 1 a 1000000: '0'")},
        ExitCase{"ServeTotalBurstTooHigh", true, {"-d", "D", "--total-request-burst=1000001"},
                 serve_usage("argumento --total-request-burst: se espera un número entero de 1 a 1000000: '1000001'")},
        ExitCase{"ServeTotalPrefixAmbiguous", true, {"-d", "D", "--total-request", "5"},
                 serve_usage("argumento no reconocido o ambiguo: --total-request")}),
    [](const auto& info) { return std::string(info.param.label); });

// The program's name in the texts is argv[0]'s last component.
TEST(ProgramName, IsTheLastComponentOfItsPath) {
    // Leaves out the destination on purpose: a usage error is a text in which the program's name
    // appears, once after "uso:" and once before "error:".
    const auto parsed = parse_download({"-n", "x"}, "/usr/local/bin/download");
    const auto* exit = std::get_if<app::CliExit>(&parsed);
    ASSERT_NE(exit, nullptr);
    // The expected text is the one for plain "download", so any trace of "/usr/local/bin/" in
    // either place makes the comparison fail.
    EXPECT_EQ(exit->err, download_usage("faltan argumentos obligatorios: -d/--dst o -o/--output").err);
}

// ---------------------------------------------------------------------------
// Command lines that run download: what each GNU convention yields.

struct RunCase {
    const char* label;
    std::vector<std::string> args;
    // A complete set of options, not just the ones the case is about, so a case also shows that
    // its arguments leave the other fields at their defaults.
    app::DownloadOptions want;
};

// An overload beside the one for ExitCase, chosen by the parameter's type.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.label; }

// Lets a table entry state only what differs from the defaults: it makes a default
// DownloadOptions, lets change edit it by reference and returns it. The generic lambdas in the
// table convert to this std::function type, which fixes their auto& to app::DownloadOptions&.
app::DownloadOptions options(std::function<void(app::DownloadOptions&)> change) {
    app::DownloadOptions o;
    change(o);
    return o;
}

class DownloadRuns : public testing::TestWithParam<RunCase> {};

// Compares field by field, so a field added to DownloadOptions goes unchecked until it gets a line
// here.
TEST_P(DownloadRuns, WithTheOptionsAsked) {
    const auto& c = GetParam();
    const auto parsed = parse_download(c.args);
    const auto* got = std::get_if<app::DownloadOptions>(&parsed);
    // The streamed part is evaluated only when the assertion fails. By then parsed is known to
    // hold a CliExit, so std::get does not throw and the parser's own complaint is shown.
    ASSERT_NE(got, nullptr) << std::get<app::CliExit>(parsed).err;
    EXPECT_EQ(got->verbose, c.want.verbose);
    EXPECT_EQ(got->quiet, c.want.quiet);
    EXPECT_EQ(got->protocol, c.want.protocol);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->family, c.want.family);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->dst, c.want.dst);
    EXPECT_EQ(got->name, c.want.name);
    EXPECT_EQ(got->output, c.want.output);
    EXPECT_EQ(got->any_server_port, c.want.any_server_port);
    EXPECT_EQ(got->resume, c.want.resume);
    // Compares digests as values, so the case of the hexadecimal digits on the command line must
    // make no difference.
    EXPECT_EQ(got->sha256, c.want.sha256);
    EXPECT_EQ(got->retry, c.want.retry);
    EXPECT_EQ(got->retry_max_time, c.want.retry_max_time);
}

// Covers the ways to write a value. "--po=7" is enough for --port because --protocol parts from it
// at the second letter. In "-qp7" the q takes no value, so p is read as the next option and the
// rest, "7", as its value. "-o-" attaches a lone dash in the same way. With "-p 1" and later "-p
// 2" the port is 2. "--retry" names one option exactly and is accepted although --retry-max-time
// begins with it too.
INSTANTIATE_TEST_SUITE_P(
    Cli, DownloadRuns,
    testing::Values(
        RunCase{"Defaults", {"-d", "D", "-n", "x"}, options([](auto& o) { o.dst = "D"; o.name = "x"; })},
        RunCase{"LongPrefixesWithEquals", {"--po=7", "--ds=D", "--na=x", "--prot=SR", "--hos=h"},
                options([](auto& o) { o.port = 7; o.dst = "D"; o.name = "x"; o.protocol = "SR"; o.host = "h"; })},
        RunCase{"AttachedShortValues", {"-p7", "-dD", "-nx", "-rsnw", "-Hh"},
                options([](auto& o) { o.port = 7; o.dst = "D"; o.name = "x"; o.protocol = "snw"; o.host = "h"; })},
        RunCase{"ClusteredFlagAndValue", {"-qp7", "-d", "D", "-n", "x"},
                options([](auto& o) { o.quiet = true; o.port = 7; o.dst = "D"; o.name = "x"; })},
        RunCase{"LastValueWins", {"-p", "1", "-n", "y", "-p", "2", "-n", "x", "-d", "D"},
                options([](auto& o) { o.port = 2; o.dst = "D"; o.name = "x"; })},
        // A port out of range is the lookup's to refuse, naming it.
        RunCase{"PortOutOfRangeKept", {"-v", "-p", "70000", "-d", "D", "-n", "x"},
                options([](auto& o) { o.verbose = true; o.port = 70000; o.dst = "D"; o.name = "x"; })},
        // -d and -o together: both kept, -o wins where the file goes.
        RunCase{"OutputBesideDst", {"-d", "D", "-o", "F", "-n", "x"},
                options([](auto& o) { o.dst = "D"; o.output = "F"; o.name = "x"; })},
        RunCase{"OutputAlone", {"-o-", "-n", "x"}, options([](auto& o) { o.output = "-"; o.name = "x"; })},
        RunCase{"Ipv4", {"-4", "-d", "D", "-n", "x"}, options([](auto& o) { o.family = AF_INET; o.dst = "D"; o.name = "x"; })},
        RunCase{"Ipv6", {"--ipv6", "-d", "D", "-n", "x"},
                options([](auto& o) { o.family = AF_INET6; o.dst = "D"; o.name = "x"; })},
        RunCase{"AnyServerPortByPrefix", {"-d", "D", "--any", "-n", "x"},
                options([](auto& o) { o.any_server_port = true; o.dst = "D"; o.name = "x"; })},
        RunCase{"ContinueAndDigestInCapitals", {"-c", "-d", "D", "-n", "x", "--sha256", std::string(62, 'A') + "0f"},
                options([](auto& o) {
                    // Sixty-two A's and "0f" make the 64 digits of 32 bytes: 31 times 0xAA, then
                    // 0x0F. Capitals and small letters are thus both read, and the first digit of
                    // each pair must be the high one, or the last byte would come out as 0xF0.
                    o.resume = true;
                    o.dst = "D";
                    o.name = "x";
                    std::vector<std::uint8_t> bytes(32, 0xAA);
                    bytes.back() = 0x0F;
                    // Built from bytes and not from the text, so the expected digest does not pass
                    // through the hexadecimal parsing under test.
                    o.sha256 = ft::Digest::of(ft::DigestKind::sha256, bytes);
                })},
        RunCase{"ContinueIntoAFile", {"--continue", "-o", "F", "-n", "x"},
                options([](auto& o) { o.resume = true; o.output = "F"; o.name = "x"; })},
        // --retry whole, --retry-max-time by a prefix of its own.
        RunCase{"RetryAndItsTime", {"--retry", "5", "--retry-m=60", "-d", "D", "-n", "x"},
                options([](auto& o) { o.retry = 5; o.retry_max_time = 60; o.dst = "D"; o.name = "x"; })}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DownloadOptions, OnlyADashOutputMeansStandardOutput) {
    app::DownloadOptions o;
    // A fresh object has no output asked for, and that must not count as standard output.
    EXPECT_FALSE(o.to_stdout());
    // The usual way to name a file that is really called "-": the comparison is with the whole
    // text, not with its last path component.
    o.output = "./-";
    EXPECT_FALSE(o.to_stdout());
    o.output = "-";
    EXPECT_TRUE(o.to_stdout());
}

// serve's own values and its checks of them.
TEST(ServeOptions, ParsedWithTheirNames) {
    // Each number differs from the default given in the help and from the other numbers here, so
    // an option that is dropped or stored in another's field shows up. Three names are shortened
    // as far as they stay unique: "--max-per" against --max-transfers and --max-rate,
    // "--total-request-r" against --total-request-burst, and "--no-fast".
    const auto parsed = parse_serve({"--dir=D", "-p0", "--max-transfers", "8", "--max-per=2", "--ipv4-prefix", "24",
                                     "--ipv6-prefix", "48", "--request-rate", "5", "--request-burst", "9",
                                     "--total-request-r=70", "--total-request-burst", "90", "--max-rate", "4000",
                                     "--no-fast", "-6", "-H", "::"});
    const auto* o = std::get_if<app::ServeOptions>(&parsed);
    ASSERT_NE(o, nullptr) << std::get<app::CliExit>(parsed).err;
    EXPECT_EQ(o->dir, "D");
    // Zero is a valid port for serve and must come through as given, not be taken for a missing
    // value.
    EXPECT_EQ(o->port, 0);
    EXPECT_EQ(o->max_transfers, 8);
    EXPECT_EQ(o->max_per_client, 2);
    EXPECT_EQ(o->ipv4_prefix, 24);
    EXPECT_EQ(o->ipv6_prefix, 48);
    EXPECT_EQ(o->request_rate, 5);
    EXPECT_EQ(o->request_burst, 9);
    EXPECT_EQ(o->total_request_rate, 70);
    EXPECT_EQ(o->total_request_burst, 90);
    // The lowest rate accepted; the ServeMaxRateTooLow case above has 3999 refused, so the two fix
    // the limit from both sides.
    EXPECT_EQ(o->max_rate, 4000);
    // The option is worded as a negation and the field is not, so giving --no-fast-retransmit has
    // to leave false here.
    EXPECT_FALSE(o->fast_retransmit);
    EXPECT_EQ(o->family, AF_INET6);
    EXPECT_EQ(o->host, "::");
}

// Both tables draw the shared options from one declaration: each common
// option reaches both programs under the same names.
TEST(CommonOptions, ReachBothPrograms) {
    // Walks the shared table itself, so an option added to it is tried on both programs without a
    // change here, provided it can take the value chosen below.
    for (const auto& common : app::COMMON_OPTIONS) {
        // Adds the option's name to any failure in this pass; the assertions alone would not tell
        // which entry of the table was being tried.
        SCOPED_TRACE(common.entry.name);
        // The one value has to suit every shared option that requires one, in both programs: "1"
        // passes as a port and as a host text. It is attached with "=", so option and value stay a
        // single argument.
        const std::string value = common.entry.has_arg == required_argument ? "=1" : "";
        const std::string arg = std::string("--") + common.entry.name + value;
        // Everything download requires is already there, so an exit can only come from the option
        // being tried. serve gets the same treatment below with just its -d.
        const auto d = parse_download({"-d", "D", "-n", "x", arg});
        const auto s = parse_serve({"-d", "D", arg});
        // A null pointer here means that the parse yielded options. The message in the last branch
        // reads exit->err only when its check fails, which is when exit is not null.
        for (const app::CliExit* exit : {std::get_if<app::CliExit>(&d), std::get_if<app::CliExit>(&s)}) {
            // Help and --version end the parse; the others run.
            if (common.entry.val == 'h' || common.entry.val == app::VERSION_OPTION)
                EXPECT_TRUE(exit && exit->status == 0);
            else
                EXPECT_EQ(exit, nullptr) << exit->err;
        }
    }
}

}  // namespace
