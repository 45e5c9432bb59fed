#ifndef MONITOR_CENTRALDIRECTOR_NODESTATUS_H
#define MONITOR_CENTRALDIRECTOR_NODESTATUS_H

#include <QHash>
#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>

// The badge values the central director keeps for one node: whether its hub
// link is down and its rules out of date (from the node manager), whether
// the system log holds uncleared errors of it (from the log keeper), per
// console icon id the node's own badges (from its node metrics records),
// and the node's own summary of them all with whether it still sends it
// (its node statistics' periodic updates). A node is shown up while its hub
// link is up, its summaries come and they name no service its hub has
// given up. A setter stores a value and says
// whether it changed; an icon entry made by a setter or addId starts
// zeroed. Used on the central director's one thread.
class NodeStatus {
public:
    struct NodeIdStatusT {
        std::int32_t miResync = 0;
        bool mbResyncReq = false;
        bool mbStopped = false;
        bool mbPaused = false;
        bool mbRestore = false;
        bool mbAsync = false;
    };

    bool setDown(bool down) { return change(mbDown, down); }
    bool setUnreachable(bool unreachable) { return change(mbUnreachable, unreachable); }
    bool unreachable() const { return mbUnreachable; }
    // Its hub has given up one of its start-of-day services, as its
    // summaries say.
    bool setServicesGivenUp(bool givenUp) { return change(mbServicesGivenUp, givenUp); }
    bool up() const { return !mbDown && !mbUnreachable && !mbServicesGivenUp; }
    // The node's own summary, once one came; whether it changed.
    bool setSummary(NodeIdStatusT const& summary);
    bool hasSummary() const { return mbHasSummary; }
    bool setLog(bool log) { return change(mbLog, log); }
    bool setRules(bool rules) { return change(mbRules, rules); }
    bool down() const { return mbDown; }
    bool log() const { return mbLog; }
    bool rules() const { return mbRules; }

    // Icon ids in the order they were added.
    QList<unsigned> const& ids() const { return mtIds; }
    void addId(unsigned id);

    bool setResync(unsigned id, std::int32_t value);
    bool setResyncReq(unsigned id, bool value);
    bool setStopped(unsigned id, bool value);
    bool setPaused(unsigned id, bool value);
    bool setRestore(unsigned id, bool value);
    bool setAsync(unsigned id, bool value);

    std::int32_t resync(unsigned id) const;
    bool resyncReq(unsigned id) const;
    bool stopped(unsigned id) const;
    bool paused(unsigned id) const;
    bool restore(unsigned id) const;
    bool async(unsigned id) const;

    // The badge record of one icon for one request id, as consoles read it.
    QString record(QString const& requestId, QString const& node, unsigned id) const;
    // The record of the whole node: its own summary once one came, else the
    // first icon's values.
    QString summaryRecord(QString const& requestId, QString const& node) const;

private:
    template <typename T>
    static bool change(T& field, T value)
    {
        if (field == value)
            return false;
        field = value;
        return true;
    }
    NodeIdStatusT& entry(unsigned id);
    NodeIdStatusT const* find(unsigned id, char const* badge) const;

    bool mbDown = true;
    bool mbUnreachable = false;
    bool mbServicesGivenUp = false;
    bool mbHasSummary = false;
    NodeIdStatusT moSummary;
    bool mbLog = false;
    bool mbRules = false;
    QHash<unsigned, boost::shared_ptr<NodeIdStatusT>> mqIdStatusHash;
    QList<unsigned> mtIds;
};

#endif
