#!/usr/bin/python3
"""Drives the stand-in's portal page in Debian's headless Chromium for the
browser tests and scripts/run: the caller sets up BrevantoUser,
BrevantoClient, the transfer server and the stand-in, and hands this script
one JSON file of what to do (the slow upload, further requests through the
page's connection and the foreign page only when the plan names them). It prints one JSON line of what the page showed. Every wait is
bounded; a step that does not come prints what the page showed so far."""

import json
import os
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By


def browser(plan):
    options = webdriver.ChromeOptions()
    options.binary_location = plan["chromium"]
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--no-first-run", "--window-size=1200,900", "--no-proxy-server",
                 "--user-data-dir=" + plan["user_data_dir"],
                 "--host-resolver-rules=" + plan["resolver_rules"],
                 # The stand-in's and BrevantoUser's certificates, by their keys.
                 "--ignore-certificate-errors-spki-list=" + ",".join(plan["spki"])):
        options.add_argument(flag)
    return webdriver.Chrome(service=Service(plan["driver"]), options=options)


def wait(driver, script, bound, what):
    """Polls the page's state until `script` returns a true value."""
    end = time.monotonic() + bound
    while time.monotonic() < end:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError(what)


def transfer(driver, originator):
    return driver.execute_script(
        "const t = window.brevanto.transfers[arguments[0]];"
        "return t ? {state: t.state, result: t.result, bytes: t.bytes, total: t.total, rate: t.rate,"
        " answer: t.answer || ''} : null;", originator)


def start(driver, direction, local, remote, limit=""):
    driver.execute_script(
        "document.getElementById('local').value = arguments[0];"
        "document.getElementById('remote').value = arguments[1];"
        "document.getElementById('bandwidth').value = arguments[2];"
        "document.getElementById('limit').checked = arguments[2] !== '';", local, remote, limit)
    before = set(driver.execute_script("return Object.keys(window.brevanto.transfers);"))
    driver.find_element(By.ID, direction).click()
    added = wait(driver, "const keys = Object.keys(window.brevanto.transfers);"
                         " return keys.length > %d && keys;" % len(before), 10, "no transfer row")
    return [o for o in added if o not in before][0]


def finish(driver, originator, bound):
    wait(driver, "const t = window.brevanto.transfers[arguments[0]]; return t && t.result;".replace(
        "arguments[0]", json.dumps(originator)), bound, "transfer %s did not finish" % originator)
    return transfer(driver, originator)


def ask(driver, context, content, bound):
    """Sends one request through the page's own connection; the line its answer logged."""
    before = driver.execute_script("return window.brevanto.log.length;")
    driver.execute_script("send(envelope(arguments[0], arguments[1], 'asked'), 'asked');", context, content)
    return wait(driver, "const log = window.brevanto.log.slice(%d);"
                        " return log.find((l) => l.startsWith(arguments[0] + ' answered')) || false;"
                        .replace("arguments[0]", json.dumps(context)) % before,
                bound, "no answer to " + context)


def run(plan, out):
    bound = plan["bound"]
    driver = browser(plan)
    try:
        driver.get(plan["page"])
        wait(driver, "return window.brevanto && window.brevanto.connection === 'connected';", bound,
             "the page did not connect")
        out["port"] = driver.execute_script("return window.brevanto.port;")

        if "slow_local" in plan:
            slow_upload(driver, plan, out, bound)

        up = start(driver, "upload", plan["upload_local"], plan["upload_remote"], plan.get("upload_rate", ""))
        if "progress_screenshot" in plan:
            out["upload_seen"] = progress(driver, up, bound)
            driver.save_screenshot(plan["progress_screenshot"])
        out["upload"] = finish(driver, up, bound)
        down = start(driver, "download", plan["download_local"], plan["download_remote"])
        out["download"] = finish(driver, down, bound)
        out["log"] = driver.execute_script("return window.brevanto.log;")
        if "requests" in plan:
            out["answers"] = [ask(driver, r["context"], r["content"], bound) for r in plan["requests"]]

        if "foreign_page" in plan:
            # A page of another origin finds the port but is refused.
            driver.get(plan["foreign_page"])
            out["foreign"] = wait(driver, "return window.brevanto && window.brevanto.connection === 'failed' &&"
                                          " document.getElementById('connection').textContent;", bound,
                                  "the foreign page was not refused")
    except Exception as error:  # reported to the caller with what was seen
        out["error"] = "%s: %s" % (type(error).__name__, error)
        try:
            out["page_log"] = driver.execute_script("return window.brevanto ? window.brevanto.log : null;")
            out["connection"] = driver.execute_script("return window.brevanto ? window.brevanto.connection : null;")
        except Exception:
            pass
    finally:
        driver.quit()


def progress(driver, originator, bound):
    """Waits until the transfer shows bytes moving and not yet done."""
    return wait(driver, "const t = window.brevanto.transfers[%s];"
                        "return t && t.state === 'transferring' && t.bytes > 0 && !t.result &&"
                        " {bytes: t.bytes, total: t.total, rate: t.rate};"
                % json.dumps(originator), bound, "transfer %s showed no progress" % originator)


def slow_upload(driver, plan, out, bound):
    """A throttled upload: seen mid-way on the screen, then cancelled."""
    slow = start(driver, "upload", plan["slow_local"], plan["slow_remote"], plan["slow_rate"])
    out["slow_seen"] = progress(driver, slow, bound)
    driver.find_element(By.ID, "setbandwidth").click()
    wait(driver, "const t = window.brevanto.transfers[%s]; return t && t.answer;" % json.dumps(slow), bound,
         "setbandwidth was not answered")
    driver.save_screenshot(plan["screenshot"])
    driver.find_element(By.CSS_SELECTOR, "#transfer-%s .cancel" % slow).click()
    out["cancelled"] = finish(driver, slow, bound)


def main():
    # The driver and the browser talk to each other on 127.0.0.1 directly.
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(name, None)
    with open(sys.argv[1], encoding="utf-8") as plan_file:
        plan = json.load(plan_file)
    out = {}
    run(plan, out)
    print("RESULT " + json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
