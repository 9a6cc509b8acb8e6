// Output tags and their providers: the one way in which the station's consumers of results
// (telemetry devices, satellite transmitters, the station protocol on serial lines, the Modbus
// register map...) take part in every output of every measurement.
//
//   TOutputTag           one consumer's settings for one output; it receives every processed
//                        reading of that output. The output owns it.
//   TOutputTagProvider   a consumer: it makes one tag per output (CreateTag) and lists the tags it
//                        made, without owning them.
//   g_outputTagProviders the registered providers, in registration order; every new output asks
//                        each of them for its tag.
//
// A concrete provider registers itself (Register) at the end of its own constructor, once it can
// answer CreateTag, and calls DeleteTags before it goes; its base destructor only unregisters.
#pragma once
#include <vector>

#include "base/services/locks.h"
#include "engine_api.h"
#include "setup/property.h"
#include "setup/sensordata.h"

class TOutput;
class TOutputTagProvider;

class ENGINE_API TOutputTag : public TPropertyContainer {
public:
    // Joins the provider's list; the output's list is filled by whoever asked for the tag.
    TOutputTag(TOutput& output, TOutputTagProvider& provider);
    // Leaves the provider's list; the output or DeleteTags takes it out of the output's list.
    ~TOutputTag() override;

    virtual void OnRecordingStart() {}
    // Every processed reading of the output, under the output's execute lock: a tag must not
    // wait here for anything that waits for that lock.
    virtual void ProcessData(CSensorData& data, bool live) = 0;
    virtual void OnRecordingStop() {}
    // The tag's setup menu, made by the setup menus' library.
    virtual void* CreateMenu() = 0;
    virtual void SetDefaultProperties() {}
    // The measurement's schedule settings changed.
    virtual void OnScheduleChange() {}
    // The output's full name: "M1.O2: Stage".
    virtual CString GetFullName();

    TOutput& GetOutput() const { return m_Output; }
    TOutputTagProvider& GetProvider() const { return m_Provider; }

protected:
    TOutput& m_Output;
    TOutputTagProvider& m_Provider;
};

class ENGINE_API TOutputTagProvider {
public:
    TOutputTagProvider();
    // Unregisters; the tags are left to their outputs (DeleteTags comes first).
    virtual ~TOutputTagProvider();
    TOutputTagProvider(const TOutputTagProvider&) = delete;
    TOutputTagProvider& operator=(const TOutputTagProvider&) = delete;

    // This provider's tag for the output (constructed with *this as its provider), or null.
    virtual TOutputTag* CreateTag(TOutput& output) = 0;

    // Called at the end of the concrete provider's constructor: outputs made from then on get
    // this provider's tag.
    void Register();
    // A tag for every existing output that has none of this provider yet. Call it where no
    // output is being created or destroyed (setup reading, menus).
    void CreateTags();
    // Takes this provider's tag out of every output and deletes it.
    void DeleteTags();

    // The tags this provider made, oldest first; guarded by the concrete provider.
    std::vector<TOutputTag*> m_Tags;
};

class ENGINE_API TOutputTagProviders {
public:
    TOutputTagProviders();
    ~TOutputTagProviders();
    TOutputTagProviders(const TOutputTagProviders&) = delete;
    TOutputTagProviders& operator=(const TOutputTagProviders&) = delete;

    void Add(TOutputTagProvider* provider);
    // The first entry of that pointer; nothing when there is none.
    void Remove(TOutputTagProvider* provider);
    // Every provider's tag for a new output, in registration order. CreateTag runs under the
    // list's lock, so it must not create or destroy providers.
    void CreateTags(TOutput& output);

    int GetCount();
    TOutputTagProvider* GetAt(int index);

private:
    std::vector<TOutputTagProvider*> m_Providers;
    TCriticalSection m_cs;
};

extern ENGINE_API TOutputTagProviders g_outputTagProviders;
