// Catches what a page must never do unnoticed: a content-security-policy
// violation, an uncaught error, or a console error the test did not expect.
// `check()` fails on anything unexpected; openPage runs it when the test ends.
import type { Page } from 'playwright-core';

export interface Violation {
  directive: string;
  blockedURI: string;
  sample: string;
}

export interface PageTrap {
  readonly violations: Violation[];
  readonly consoleErrors: string[];
  readonly pageErrors: string[];
  // Waits for a violation of `directive` (e.g. "connect-src") and marks it,
  // with the console report the browser writes for it, as expected. A page
  // with both the header and the meta policy gets one report from each; the
  // identical reports are one refusal and are all marked.
  expectViolation(directive: string): Promise<Violation>;
  // Waits for a console error matching `pattern` and marks it as expected.
  expectConsoleError(pattern: RegExp): Promise<string>;
  // Throws when anything arrived that was not expected.
  check(): void;
}

const BINDING = '__sorvanelTrapViolation';

// Chromium writes a console error for every refusal; the violation event
// carries the same fact, so these lines are judged through their violations.
const POLICY_REPORT = /Content Security Policy/;

async function waitFor<T>(find: () => T | undefined, what: string, limitMs = 5000): Promise<T> {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const found = find();
    if (found !== undefined) return found;
    if (Date.now() > deadline) throw new Error(`page trap: no ${what} arrived`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export async function trapPage(page: Page): Promise<PageTrap> {
  const violations: Violation[] = [];
  const consoleErrors: string[] = [];
  const pageErrors: string[] = [];
  const expectedViolations = new Set<Violation>();
  const expectedConsole = new Set<number>();

  // The binding is a channel of the browser's own, outside the page's policy.
  await page.exposeBinding(BINDING, (_source, violation: Violation) => {
    violations.push(violation);
  });
  await page.addInitScript((binding: string) => {
    document.addEventListener(
      'securitypolicyviolation',
      (event) => {
        const report = (window as unknown as Record<string, (v: unknown) => void>)[binding];
        report?.({
          directive: event.effectiveDirective,
          blockedURI: event.blockedURI,
          sample: event.sample,
        });
      },
      true,
    );
  }, BINDING);
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  page.on('pageerror', (error) => {
    // A DOMException thrown by the page carries no stack.
    pageErrors.push(error.stack || `${error.name}: ${error.message}`);
  });

  return {
    violations,
    consoleErrors,
    pageErrors,
    expectViolation: (directive) =>
      waitFor(() => {
        const found = violations.find((v) => v.directive === directive && !expectedViolations.has(v));
        if (!found) return undefined;
        for (const v of violations) {
          if (v.directive === found.directive && v.blockedURI === found.blockedURI && v.sample === found.sample) {
            expectedViolations.add(v);
          }
        }
        return found;
      }, `violation of ${directive}`),
    expectConsoleError: (pattern) =>
      waitFor(() => {
        const index = consoleErrors.findIndex((text, i) => pattern.test(text) && !expectedConsole.has(i));
        if (index < 0) return undefined;
        expectedConsole.add(index);
        return consoleErrors[index];
      }, `console error matching ${pattern}`),
    check() {
      const problems: string[] = [];
      // The header's and the meta's reports of one refusal may arrive apart:
      // one identical to an expected report is that refusal.
      const expected = [...expectedViolations];
      const sameAsExpected = (v: Violation) =>
        expected.some((e) => e.directive === v.directive && e.blockedURI === v.blockedURI && e.sample === v.sample);
      for (const v of violations) {
        if (!sameAsExpected(v)) problems.push(`policy violation: ${JSON.stringify(v)}`);
      }
      consoleErrors.forEach((text, i) => {
        if (expectedConsole.has(i)) return;
        if (POLICY_REPORT.test(text) && violations.length > 0) return;
        problems.push(`console error: ${text}`);
      });
      for (const e of pageErrors) problems.push(`uncaught error: ${e}`);
      if (problems.length > 0) throw new Error(problems.join('\n'));
    },
  };
}
