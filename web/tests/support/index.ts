// The page-test harness: Chromium, a loopback server for the built front end,
// the page trap and screenshots.
export { CHROMIUM, launchChromium, openPage, useChromium, type OpenedPage, type OpenPageOptions } from './chromium.js';
export { distDir, repoDir, screenshotDir, webDir } from './paths.js';
export { saveScreenshot, type ScreenshotOptions } from './screenshot.js';
export { serveFolder, shellPolicyFor, type FolderServer, type ServerOptions } from './server.js';
export { trapPage, type PageTrap, type Violation } from './trap.js';
export {
  bridgeScriptFor,
  bridgeStubScript,
  installBridgeStub,
  manifestGrants,
  pageStub,
  type Answer,
  type BridgeStub,
  type HeldCall,
  type PageStub,
  type StubCall,
  type StubGrants,
} from './bridge-stub.js';
