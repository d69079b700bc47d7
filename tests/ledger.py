# SPDX-License-Identifier: MIT
"""What the tellers of a several-teller run were told, and the one check of
the final data file against it.

Account     one account and everything its tellers were told about it: the
            deductions announced, each as (balance shown, amount); those
            whose teller was killed before it could tell (pending: each may
            or may not be in the file); the balances shown before a "Change
            Not Saved".
Ledger      a run's accounts: told "Account Created", told not created (or
            answered n), unsure (the teller killed inside the add), shared
            ones made before the run; counted figures, what a teller was told
            wrongly, hangs, the slowest answer. Ledgers of tellers on other
            machines are written as JSON (dump) and merged (load, merge).
check()     the final file against a ledger: every "Account Created" exactly
            once, each teller's in the order it was told them, and nothing
            told not created; every record one a teller made, whole; every
            balance the opening less exactly the announced deductions (and
            any of the pending ones), which chain: each was made on the
            balance its teller was shown; no answer slower than the bound.
report()    a run's figures, and show_wrongs() what check() found, printed
            to standard error.
"""
import collections
import itertools
import json
import sys
import threading

from records import balances, record


class Account:
    """One account and everything its tellers were told about it."""

    def __init__(self, acno, pw, name, opening, owner=None):
        self.acno, self.pw, self.name = acno, pw, name
        self.opening, self.owner = opening, owner
        self.edges = []      # (balance shown, amount) of announced changes
        self.seen = []       # every balance shown
        self.conflicts = []  # balances shown before a "Change Not Saved"
        self.pending = []    # (shown, amount) whose outcome was never shown
        self.creator = None  # the teller that was told "Account Created"

    @property
    def head(self):
        return record(self.acno, self.pw, self.name, 0)[:42]   # not balance

    def expected(self):
        return self.opening - sum(a for _, a in self.edges)

    def to_json(self):
        return dict(vars(self))

    @classmethod
    def from_json(cls, d):
        a = cls.__new__(cls)
        a.__dict__.update(d)
        for k in ("edges", "pending"):
            setattr(a, k, [tuple(e) for e in d[k]])
        return a


def own_account(prog, k, opening):
    # Exactly 9 and 29 characters: with the NULs every byte of the password
    # and name fields is known, whatever the working record held.
    pw = ("p%dk%d" % (prog, k)).ljust(9, "z")
    name = ("Teller %d account %03d" % (prog, k)).ljust(29, "-")
    return Account(prog * 1000 + k + 1, pw, name, opening, owner=prog)


def shared_account(j, opening):
    return Account(30000 + j, "shared%03d" % j,
                   ("Shared account %d" % j).ljust(29, "+"), opening)


def chains(opening, final, edges):
    """Whether the changes (balance shown, amount) can be applied one after
    another, each to the balance left by the one before, from `opening` to
    `final`: an Euler path through the balances."""
    if not edges:
        return final == opening
    balance = collections.Counter()
    near = collections.defaultdict(set)
    for s, a in edges:
        t = s - a
        balance[s] += 1
        balance[t] -= 1
        near[s].add(t)
        near[t].add(s)
    want = collections.Counter()
    if opening != final:
        want[opening] += 1
        want[final] -= 1
    if any(balance[v] != want[v] for v in set(balance) | set(want)):
        return False
    reached, todo = {opening}, [opening]
    while todo:
        for w in near[todo.pop()]:
            if w not in reached:
                reached.add(w)
                todo.append(w)
    return all(s in reached for s, _ in edges)


def holds(a, final):
    """Whether `final` is the balance `a` may have: its announced deductions
    with some of the pending ones, chained."""
    for n in range(len(a.pending) + 1):
        for some in itertools.combinations(a.pending, n):
            if chains(a.opening, final, a.edges + list(some)):
                return True
    return False


class Ledger:
    """What every teller of one run was told; its threads share it (count,
    problem and answer_took lock; a caller appending to the lists holds
    .lock)."""

    def __init__(self, shared=()):
        self.lock = threading.Lock()
        self.shared = list(shared)  # made before the run, used by all
        self.accounts = []     # told "Account Created"
        self.refused = []      # adds answered n, or told not created
        self.unsure = []       # adds whose teller was killed before it told
        self.figures = collections.Counter()
        self.problems = []     # what a teller was told wrongly
        self.hangs = []
        self.slowest = 0.0     # the longest wait for one answer, in s
        self.slowest_at = None
        self.overrun = 0.0     # from the end of the work to the last exit

    def count(self, what, n=1):
        with self.lock:
            self.figures[what] += n

    def problem(self, kind, detail):
        """Something a teller was told wrongly: its kind, counted, and what
        exactly."""
        with self.lock:
            self.figures["told wrongly: " + kind] += 1
            self.problems.append(detail)

    def answer_took(self, seconds, where):
        with self.lock:
            if seconds > self.slowest:
                self.slowest, self.slowest_at = seconds, where

    def merge(self, other):
        """Adds another ledger of the same run; shared accounts are matched
        by their password."""
        mine = {a.pw: a for a in self.shared}
        for a in other.shared:
            if a.pw not in mine:
                self.shared.append(a)
                continue
            m = mine[a.pw]
            for k in ("edges", "seen", "conflicts", "pending"):
                getattr(m, k).extend(getattr(a, k))
        for k in ("accounts", "refused", "unsure", "problems", "hangs"):
            getattr(self, k).extend(getattr(other, k))
        self.figures.update(other.figures)
        self.answer_took(other.slowest, other.slowest_at)
        self.overrun = max(self.overrun, other.overrun)

    def dump(self):
        d = {k: [a.to_json() for a in getattr(self, k)]
             for k in ("shared", "accounts", "refused", "unsure")}
        d.update(figures=dict(self.figures), problems=self.problems,
                 hangs=self.hangs, slowest=self.slowest,
                 slowest_at=self.slowest_at, overrun=self.overrun)
        return json.dumps(d)

    @classmethod
    def load(cls, text):
        d = json.loads(text)
        led = cls()
        for k in ("shared", "accounts", "refused", "unsure"):
            setattr(led, k, [Account.from_json(a) for a in d[k]])
        led.figures.update(d["figures"])
        led.problems, led.hangs = d["problems"], d["hangs"]
        led.slowest, led.slowest_at = d["slowest"], d["slowest_at"]
        led.overrun = d["overrun"]
        return led


def check(led, data, left=None, untrue=(), bound=None):
    """Counts what the file `data` gets wrong against what the tellers were
    told, and what they were told wrongly: hangs, each "told wrongly: "
    figure, each text of `untrue` told (the figure "told 'TEXT'"), a scratch
    file in `left` (the folder's names, if given), an answer slower than
    `bound` s. Returns (Counter of what is wrong, details), the Counter with
    an entry for each kind of fault even where there is none."""
    wrong = collections.Counter()
    problems = []
    wrong["hangs"] = len(led.hangs)
    for text in untrue:
        wrong["tellers told %r" % text.decode()] = \
            led.figures["told %r" % text.decode()]
    for what, n in led.figures.items():
        if what.startswith("told wrongly: "):
            wrong[what] = n
    if left is not None:
        wrong["scratch files left"] = "atm1.txt" in left
    records = [data[i:i + 50] for i in range(0, len(data) - len(data) % 50,
                                             50)]
    if len(data) % 50:
        wrong["torn records"] += 1
        problems.append("%d bytes of a part record at the end"
                        % (len(data) % 50))
    by_head = collections.defaultdict(list)
    for i, r in enumerate(records):
        by_head[r[:42]].append(i)
    told = led.accounts + led.shared
    known = {a.head for a in told + led.refused + led.unsure}
    for r in records:
        if r[:42] not in known:
            wrong["torn records"] += 1
            problems.append("a record no teller made: %r" % r)
    for a in led.refused:
        if a.head in by_head:
            wrong["accounts not created yet there"] += 1
            problems.append("%s (told not created) is there" % a.pw)
    for a in led.unsure:
        at = by_head.get(a.head, [])
        if len(at) > 1 or (at and balances(records[at[0]])[0] != a.opening):
            wrong["accounts of a killed add wrong"] += 1
            problems.append("%s (add killed) is there %d times" % (a.pw,
                                                                   len(at)))
    last_at = {}   # creator: where its last account told created is
    for a in led.accounts:
        at = by_head.get(a.head)
        if not at:
            continue
        if at[0] < last_at.get(a.creator, -1):
            wrong["accounts out of their teller's order"] += 1
            problems.append("%s (%s) is before an account told created "
                            "before it" % (a.pw, a.creator))
        last_at[a.creator] = at[0]
    for a in told:
        at = by_head.get(a.head, [])
        if not at:
            wrong["accounts told created but missing"] += 1
            problems.append("%s (%s) is missing" % (
                a.pw, "shared" if a.creator is None else a.creator))
            continue
        if len(at) > 1:
            wrong["accounts there more than once"] += 1
            problems.append("%s is there %d times" % (a.pw, len(at)))
        final = balances(records[at[0]])[0]
        if not holds(a, final):
            wrong["wrong balances"] += 1
            problems.append("%s: opening %r, final %r, %d deductions "
                            "announced (sum %r), %d pending" % (
                                a.pw, a.opening, final, len(a.edges),
                                sum(x for _, x in a.edges), len(a.pending)))
    if bound is not None and led.slowest > bound:
        wrong["answers slower than the wait bound"] += 1
        problems.append("%.1f s for one answer (%s)" % (led.slowest,
                                                        led.slowest_at))
    for what in ("accounts told created but missing", "wrong balances",
                 "torn records",
                 "accounts out of their teller's order"):
        wrong.setdefault(what, 0)
    return wrong, led.hangs[:10] + problems[:25] + led.problems[:25]


def report(led, heading, width=44):
    """Prints `heading`, the slowest answer, how long after the end of the
    work the last teller ended, and every figure counted but those of what
    a teller was told wrongly (show_wrongs prints those)."""
    print("\n" + heading, file=sys.stderr)
    print("  %-*s %.2f s (%s)" % (width, "slowest answer", led.slowest,
                                  led.slowest_at), file=sys.stderr)
    print("  %-*s %.2f s" % (width, "all ended, after the end of the work",
                             led.overrun), file=sys.stderr)
    for what in sorted(led.figures):
        if not what.startswith("told wrongly: "):
            print("  %-*s %d" % (width, what, led.figures[what]),
                  file=sys.stderr)


def show_wrongs(wrong, details, width=44):
    """Prints what check() found: each kind with its count, then the first
    details."""
    for what in sorted(wrong):
        print("  = %-*s %d" % (width - 2, what, wrong[what]), file=sys.stderr)
    for line in details:
        print("  ! " + line, file=sys.stderr)
