"""What a chaos run's trace (the records of workload.py) says about the cluster: how long two
nodes, or none, answered GET /is-leader with 200, which acknowledged rows and cluster-log writes
were lost, and how long an old leader still took writes. Pure functions over the records."""
import statistics


def leader_answers(polls, nodes, value=lambda p: p["s"] == 200):
    """Per node, the (time, value of the answer) steps of its is-leader answers, in time order;
    by default whether it answered 200. An answer holds from its poll's start until the node's
    next poll."""
    steps = {n: [] for n in range(nodes)}
    for p in sorted(polls, key=lambda p: p["t"]):
        steps[p["n"]].append((p["t"], value(p)))
    return steps


def answer_spans(steps, start, end, before):
    """(begin, end, {node: value of its latest answer}) pieces covering [start, end]; `before`
    is the value before a node's first answer."""
    changes = sorted({t for seq in steps.values() for t, _ in seq if start < t < end})
    bounds = [start, *changes, end]
    state = {n: before for n in steps}
    cursor = {n: 0 for n in steps}
    spans = []
    for begin, finish in zip(bounds, bounds[1:]):
        for n, seq in steps.items():
            while cursor[n] < len(seq) and seq[cursor[n]][0] <= begin:
                state[n] = seq[cursor[n]][1]
                cursor[n] += 1
        if finish > begin:
            spans.append((begin, finish, dict(state)))
    return spans


def leader_count_spans(steps, start, end):
    """(begin, end, number of nodes answering 200) pieces covering [start, end]."""
    return [(b, f, sum(state.values())) for b, f, state in answer_spans(steps, start, end, False)]


def none_answered(polls, nodes, start, end):
    """Seconds between start and end in which every node's latest poll was answered and none
    answered 200. Unlike leader_times' none, a poll that got no answer (a stopped daemon, or the
    client's own request lost on a lossy network) does not count as a node not leading."""
    steps = leader_answers(polls, nodes, value=lambda p: p["s"])
    return sum(f - b for b, f, state in answer_spans(steps, start, end, None)
               if None not in state.values() and 200 not in state.values())


def leader_times(polls, nodes, start, end):
    """(seconds in which two or more nodes answered 200, seconds in which none did) between start
    and end."""
    spans = leader_count_spans(leader_answers(polls, nodes), start, end)
    double = sum(f - b for b, f, c in spans if c >= 2)
    none = sum(f - b for b, f, c in spans if c == 0)
    return double, none


def lost_rows(rows, present_ids):
    """The acknowledged rows whose ids the final primary does not hold."""
    return [r for r in rows if r["id"] not in present_ids]


def writable_after_loss(polls, rows, nodes):
    """The longest time for which a node kept acknowledging rows after another node had begun
    to answer 200 later than it: seconds after the newer leader's first 200."""
    steps = leader_answers(polls, nodes)

    def run_start(n, t):
        """When node n's current run of 200 answers began, as of time t; None if n is not
        answering 200 at t."""
        began = None
        for when, on in steps[n]:
            if when > t:
                break
            began = (began if began is not None else when) if on else None
        return began

    worst = 0.0
    for row in rows:
        own = run_start(row["n"], row["t"])
        for other in range(nodes):
            if other == row["n"]:
                continue
            newer = run_start(other, row["t"])
            if newer is not None and (own is None or newer > own):
                worst = max(worst, row["t"] - newer)
    return worst


def lost_config_writes(cfgs, logs, finals):
    """The acknowledged settings changes that did not survive, each as (value, reason).

    cfgs are the POST /config records, logs the new-log events of the leaders, finals each
    node's autoremove-minimum after the run. A change is lost when a node ends with an earlier
    value, or when a leader appended another entry at its index in a later term."""
    lost = []
    for cfg in cfgs:
        if cfg["s"] != 200:
            continue
        value = cfg["v"]
        behind = sorted(n for n, final in finals.items() if final is None or final < value)
        if behind:
            lost.append((value, f"nodes {behind} end with an earlier setting"))
            continue
        own = [e for e in logs if e["v"] == value and e["n"] == cfg["n"]]
        if not own:
            continue
        index, term = own[0]["i"], own[0]["term"]
        later = sorted({e["term"] for e in logs if e["i"] == index and e["term"] > term})
        if later:
            lost.append((value, f"index {index} of term {term} replaced in term {later[0]}"))
    return lost


def spread(values):
    """(worst, median) of the values, (None, None) for none."""
    if not values:
        return None, None
    return max(values), statistics.median(values)
