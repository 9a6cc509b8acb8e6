// A simulated NMEA-0183 weather station with GPS (a PB200 on a simulated serial line).
//
// Once a second it sends, at 4800 baud 8N1 whatever the station's port is set to, the sentences
// that are switched on, in this order:
//   $WIMDA  barometric pressure (inches, bars), air temperature, relative humidity, dew point,
//           wind direction (true, magnetic) and speed (knots, m/s)
//   $GPGGA  GPS fix: time of day, latitude, longitude and fix data
//   $GPZDA  GPS date and time of day (universal time)
// each ended with its checksum ("*hh") and CR LF. The GPS time is the station's UTC clock
// unless a test sets one; a set time goes on with the line's time from then on.
// Faults: any sentence can be switched off, extra text sent once (a garbled or cut-short line),
// the checksum spoiled. The station's bytes are recorded (the station sends nothing as a rule).
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "devicesim_api.h"
#include "platform/serial/simline.h"

namespace sim {

struct NmeaWeather {
    double pressureBars = 1.0132;
    double airTemp = 21.5;       // degrees C
    double humidity = 45.0;      // percent
    double dewPoint = 9.1;       // degrees C
    double windDirection = 270;  // degrees true
    double windSpeed = 3.5;      // m/s
    std::string latitude = "4916.45", latitudeHemisphere = "N";
    std::string longitude = "12311.12", longitudeHemisphere = "W";
};

// A GPS date and time of day, universal time.
struct NmeaTime {
    int year = 2026, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

class DEVICESIM_API NmeaStation : public Device {
public:
    NmeaStation() = default;
    NmeaStation(const NmeaStation&) = delete;
    NmeaStation& operator=(const NmeaStation&) = delete;

    void SetWeather(const NmeaWeather& weather);
    // Which sentences go out each second (all three by default).
    void SetSentences(bool mda, bool gga, bool zda);
    // The GPS time now; it runs on with the line's time. Until set, the station's UTC clock.
    void SetGpsTime(const NmeaTime& time);
    // Sends the text once, at once (bytes as given: no checksum, no line end added).
    void SendRaw(const std::string& text);
    // Every sentence from now on carries a wrong checksum.
    void SpoilChecksums(bool on);

    // The sentence for the weather or the time, as it goes on the line (checksum, CR LF).
    static std::string Mda(const NmeaWeather& w);
    static std::string Gga(const NmeaWeather& w, const NmeaTime& t);
    static std::string Zda(const NmeaTime& t);
    // The XOR of the characters between '$' and '*' (or the end).
    static unsigned char Checksum(const std::string& body);

    // Records: each sentence sent (with CR LF), and the station's bytes.
    std::vector<std::string> Sent();
    std::string Received();

    // Device.
    void OnAttach(FarEnd& f, Nanos t) override;
    void OnDetach(Nanos t) override;
    void OnByte(FarEnd& f, BYTE b, const LineSettings& sent, Nanos t) override;
    void OnTimer(FarEnd& f, Nanos t) override;

private:
    NmeaTime GpsTimeAt(Nanos t);
    void Emit(FarEnd& f, const std::string& sentence);

    std::recursive_mutex m_mu;  // after the line's lock
    FarEnd* m_far = nullptr;
    NmeaWeather m_weather;
    bool m_mda = true, m_gga = true, m_zda = true;
    bool m_gpsSet = false;
    int64_t m_gpsBaseMs = 0;  // ms since 1601 at m_gpsSetAt
    Nanos m_gpsSetAt = 0;
    bool m_spoil = false;
    std::vector<std::string> m_sent;
    std::string m_received;
};

}  // namespace sim
