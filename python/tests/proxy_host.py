"""A host of its own process for the proxy tests: the library starts once per
process, and each of them needs start-up settings of its own.

Takes one JSON argument (ports, the start-up credentials, the answers that
on_credentials gives in turn: a pair, null to give up, or "raise"; and
optionally "system" to take the system's proxy, and the hosts to send to)
and prints as JSON what each request ended with and what the proxy was
asked.
"""

import json
import sys

import pcs


class Refused(Exception):
    pass


def main():
    case = json.loads(sys.argv[1])
    asked = []
    answers = list(case["answers"] or [])

    def on_credentials(user, password):
        asked.append([user, password])
        answer = answers.pop(0) if answers else None
        if answer == "raise":
            raise Refused(user)
        return answer

    proxy = pcs.SYSTEM_PROXY if case.get("system") else f"127.0.0.1:{case['proxy_port']}"
    hosts = case.get("hosts", ["127.0.0.1"] * 2)
    clients = {
        host: pcs.Client(
            host,
            case["server_port"],
            proxy=proxy,
            proxy_user=case["user"],
            proxy_password=case["password"],
            on_credentials=on_credentials if case["answers"] is not None else None,
        )
        for host in set(hosts)
    }
    outcomes = []
    for i, host in enumerate(hosts):
        try:
            outcomes.append(clients[host].send("Echo", f"through {i}").decode())
        except (pcs.Error, Refused) as error:
            outcomes.append(type(error).__name__)
    print(json.dumps({"outcomes": outcomes, "asked": asked}))


if __name__ == "__main__":
    main()
