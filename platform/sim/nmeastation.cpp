/*
 * Simulates a weather station that builds MDA, GGA and ZDA sentences, each closed by an XOR
 * checksum. Each OnTimer sends the enabled ones and then re-arms itself one second later. GPS time
 * comes from the station's UTC clock until SetGpsTime fixes a base, and from then on runs with the
 * line's clock. Public calls that touch the line take its lock before m_mu.
 */
#include "platform/sim/nmeastation.h"

#include <cstdio>

#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"

namespace sim {
namespace {

constexpr Nanos kSecond = 1000 * kMs;
constexpr int64_t kDayMs = 86400000;

// Days from 1601-01-01 to the date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int y, int m, int d) {
    // Years are counted from March, so January and February belong to the year before, and the
    // leap day falls at the end of the year.
    y -= m <= 2;
    // Floors the division for negative years, so every era spans 146097 days.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of the year counted from March 1: March 1 gives 0 and January 1 gives (1532)/5 = 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + 134774;  // 1970 -> 1601
}

// Inverts DaysFromCivil. yoe removes the leap days of the era before dividing by 365, and mp 0
// stands for March.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468 - 134774;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

NmeaTime FromMs(int64_t ms) {
    NmeaTime t;
    // Floor division keeps the time of day non-negative. For example ms=-1 gives days=-1 and 86399
    // s, which is 23:59:59 on the day before.
    const int64_t days = ms >= 0 ? ms / kDayMs : (ms - kDayMs + 1) / kDayMs;
    CivilFromDays(days, t.year, t.month, t.day);
    const int64_t inDay = (ms - days * kDayMs) / 1000;
    t.hour = static_cast<int>(inDay / 3600);
    t.minute = static_cast<int>(inDay / 60 % 60);
    t.second = static_cast<int>(inDay % 60);
    return t;
}

// XOR with a nonzero constant always changes the checksum. The digits are uppercase hex.
std::string Finish(const std::string& body, bool spoil) {
    unsigned char sum = NmeaStation::Checksum(body);
    if (spoil) sum ^= 0x5A;
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return body + tail;
}

std::string Fixed(double v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

}  // namespace

// "$AB*" gives 0x41^0x42 = 0x03. A body without '$' is summed from its first character.
unsigned char NmeaStation::Checksum(const std::string& body) {
    unsigned char sum = 0;
    for (size_t i = (!body.empty() && body[0] == '$') ? 1 : 0; i < body.size() && body[i] != '*'; ++i)
        sum ^= static_cast<unsigned char>(body[i]);
    return sum;
}

// The default 1.0132 bar gives "29.92" inches and 3.5 m/s gives "6.8" knots. The same direction is
// written as both true and magnetic.
std::string NmeaStation::Mda(const NmeaWeather& w) {
    const double inches = w.pressureBars * 29.5300;
    const double knots = w.windSpeed * 1.943844;
    const std::string body = "$WIMDA," + Fixed(inches, 2) + ",I," + Fixed(w.pressureBars, 4) + ",B," +
                             Fixed(w.airTemp, 1) + ",C,,C," + Fixed(w.humidity, 1) + ",," + Fixed(w.dewPoint, 1) +
                             ",C," + Fixed(w.windDirection, 1) + ",T," + Fixed(w.windDirection, 1) + ",M," +
                             Fixed(knots, 1) + ",N," + Fixed(w.windSpeed, 1) + ",M";
    return Finish(body, false);
}

std::string NmeaStation::Gga(const NmeaWeather& w, const NmeaTime& t) {
    char time[16];
    std::snprintf(time, sizeof time, "%02d%02d%02d.00", t.hour, t.minute, t.second);
    // Everything after the longitude hemisphere is fixed text.
    const std::string body = std::string("$GPGGA,") + time + "," + w.latitude + "," + w.latitudeHemisphere + "," +
                             w.longitude + "," + w.longitudeHemisphere + ",1,08,0.9,545.4,M,46.9,M,,";
    return Finish(body, false);
}

std::string NmeaStation::Zda(const NmeaTime& t) {
    char body[64];
    std::snprintf(body, sizeof body, "$GPZDA,%02d%02d%02d.00,%02d,%02d,%04d,00,00", t.hour, t.minute, t.second, t.day,
                  t.month, t.year);
    return Finish(body, false);
}

void NmeaStation::SetWeather(const NmeaWeather& weather) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_weather = weather;
}

void NmeaStation::SetSentences(bool mda, bool gga, bool zda) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_mda = mda;
    m_gga = gga;
    m_zda = zda;
}

// Takes the line's lock first when attached, keeping the lock order. The base is in ms since 1601
// and is stamped with line time when attached, otherwise with the monotonic clock.
void NmeaStation::SetGpsTime(const NmeaTime& time) {
    FarEnd* far = m_far;
    std::unique_lock<std::recursive_mutex> line;
    if (far) line = std::unique_lock<std::recursive_mutex>(far->Lock());
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_gpsSet = true;
    m_gpsBaseMs = DaysFromCivil(time.year, time.month, time.day) * kDayMs +
                  ((time.hour * 60 + time.minute) * 60 + time.second) * int64_t{1000};
    m_gpsSetAt = far ? far->Now() : platform::MonotonicNs();
}

// m_far is checked again after locking, since a detach may have cleared it. Raw text is not added
// to Sent().
void NmeaStation::SendRaw(const std::string& text) {
    if (!m_far) return;
    std::lock_guard<std::recursive_mutex> line(m_far->Lock());
    std::lock_guard<std::recursive_mutex> g(m_mu);
    if (m_far) m_far->Send(text);
}

void NmeaStation::SpoilChecksums(bool on) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_spoil = on;
}

std::vector<std::string> NmeaStation::Sent() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_sent;
}

std::string NmeaStation::Received() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_received;
}

// For example, a time of 12:00:00 set at line time 5 s reads 12:00:02 at t=7.5 s, because 2500 ms
// have elapsed.
NmeaTime NmeaStation::GpsTimeAt(Nanos t) {
    if (!m_gpsSet) return FromMs(StationUtcMs());
    return FromMs(m_gpsBaseMs + (t - m_gpsSetAt) / kMs);
}

// When spoiling, the checksum is recomputed from the text before the last '*' and then flipped.
// m_sent records exactly the bytes that were sent.
void NmeaStation::Emit(FarEnd& f, const std::string& sentence) {
    std::string s = sentence;
    if (m_spoil) {
        // The checksum's two digits are the 4th and 3rd characters from the end.
        const size_t star = s.rfind('*');
        if (star != std::string::npos) s = Finish(s.substr(0, star), true);
    }
    f.Send(s);
    m_sent.push_back(s);
}

// The port is always set to 4800 baud. The first sentences go out one second after attach.
void NmeaStation::OnAttach(FarEnd& f, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_far = &f;
    LineSettings s;
    s.baud = 4800;
    s.dataBits = 8;
    s.parity = 0;
    s.stopBits = 0;
    f.SetSettings(s);
    f.WakeAt(t + kSecond);
}

void NmeaStation::OnDetach(Nanos) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_far = nullptr;
}

// Bytes are kept as received, without reframing.
void NmeaStation::OnByte(FarEnd&, BYTE b, const LineSettings&, Nanos) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_received += static_cast<char>(b);
}

// GGA and ZDA share the same instant. The next wake is one second after this timer, not after the
// send.
void NmeaStation::OnTimer(FarEnd& f, Nanos t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    const NmeaTime now = GpsTimeAt(t);
    if (m_mda) Emit(f, Mda(m_weather));
    if (m_gga) Emit(f, Gga(m_weather, now));
    if (m_zda) Emit(f, Zda(now));
    f.WakeAt(t + kSecond);
}

}  // namespace sim
