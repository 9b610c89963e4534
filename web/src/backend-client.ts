// The one way every page reaches the native side: a thin wrapper over the
// page bridge that names each command and event the pages use, fixes their
// argument keys and checks the payloads whose shape later code relies on.

// --- The page bridge, as the desktop shell injects it -----------------------

export interface BridgeEvent {
  event: string;
  payload: unknown;
}

export interface PlaybackChannel {
  onmessage: (message: unknown) => void;
}

interface PageBridge {
  readonly windowLabel: string;
  invokeCommand(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listenEvent(name: string, handler: (event: BridgeEvent) => void): Promise<() => void>;
  StreamChannel: new () => PlaybackChannel;
}

declare global {
  interface Window {
    readonly pageBridge?: PageBridge;
  }
}

function pageBridge(): PageBridge {
  const bridge = window.pageBridge;
  if (!bridge) throw new Error('The page bridge is missing');
  return bridge;
}

export interface BridgeDependencies {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: (event: BridgeEvent) => void): Promise<() => void>;
  channelFactory(): PlaybackChannel;
}

// The page bridge's operations, looked up when called.
export const defaultBridgeDependencies: BridgeDependencies = {
  invoke: (name, args) => pageBridge().invokeCommand(name, args),
  listen: (name, handler) => pageBridge().listenEvent(name, handler),
  channelFactory: () => new (pageBridge().StreamChannel)(),
};

// --- Event names ---------------------------------------------------------

export const EVENT_NAMES = {
  sessionState: 'session://state',
  sttConnection: 'stt://connection',
  subtitleUpdate: 'subtitle://update',
  ttsState: 'tts://state',
  overlayState: 'overlay://state',
  subtitlePreferences: 'preferences://subtitle',
  controlsSettings: 'controls://settings',
  authState: 'auth://state',
  usageState: 'usage://state',
  usageExhausted: 'usage://exhausted',
  appError: 'app://error',
} as const;

// --- Records ---------------------------------------------------------------

export interface AppError {
  code: string;
  source: string;
  message: string;
  recoverable: boolean;
  suggestedAction: string | null;
}

export type SessionPhase = 'idle' | 'starting' | 'running' | 'stopping' | 'error';
export type SttConnectionState = 'disconnected' | 'connecting' | 'connected' | 'reconnecting' | 'failed' | 'mock';

export interface EntitlementSource {
  type: 'account' | 'wallet';
  id: string;
}

export interface SessionSettings {
  langA: string;
  langB: string;
  maxEndpointDelayMs: number;
  ttsEnabled: boolean;
}

// Of a snapshot only phase and source are checked; the other members are
// passed on as the native side sent them.
export interface SessionSnapshot {
  phase: SessionPhase;
  source?: EntitlementSource;
  langA?: string;
  langB?: string;
  maxEndpointDelayMs?: number;
  ttsEnabled?: boolean;
  activeInputs?: ('microphone' | 'system')[];
  sttConnection?: SttConnectionState;
  [member: string]: unknown;
}

export type UsagePhase = 'stopped' | 'prepared' | 'active' | 'recovering' | 'exhausted';

export interface UsageSnapshot {
  phase: UsagePhase;
  leaseId?: string;
  leaseVersion?: number;
  billableSeconds: number;
  lastHeartbeatAt?: string;
  remainingSeconds?: number;
}

export interface Entitlement {
  source: EntitlementSource;
  displayName: string;
  remainingSeconds: number;
  periodEnd?: string;
}

export interface OverlayState {
  clickThrough: boolean;
  statusUiVisible: boolean;
}

export interface SubtitlePreferences {
  layout: 'translation' | 'original-translation';
  fontSize: number;
  visibleLines: number;
  reset: boolean;
}

export interface SubtitleUpdate {
  id: string;
  originalText: string;
  translatedText: string;
  sourceLang: string;
  targetLang: string;
  timestamp: number;
  isFinal: boolean;
  tts: { text: string; lang: string; key: string } | null;
}

export interface TtsStatus {
  enabled: boolean;
  isPlaying: boolean;
  queueLength: number;
  routeSettings: Record<string, 'mute' | 'speaker' | 'earphone'>;
}

export type AuthSnapshot =
  | { status: 'signed_out' }
  | { status: 'pending'; challengeId: string; manualCode: string; qrUri: string; expiresAt: string }
  | { status: 'signed_in'; deviceId: string; accountDisplay: string | null }
  | { status: 'failed'; code: string; message: string };

export interface PlatformCapabilities {
  platform: string;
  systemAudioSupported: boolean;
  systemAudioLabel: string;
  applicationFilterSupported: boolean;
}

export interface AudioSource {
  id: string;
  name: string;
  bundleId: string | null;
}

export interface PermissionResult {
  status: string;
  granted: boolean;
}

export interface CaptureStatusResult {
  status: string;
}

// --- Checks and parsers ------------------------------------------------------

function invalid(label: string): Error {
  return new Error(`Invalid ${label}`);
}

function isObjectOrArray(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

function has(value: object, member: string): boolean {
  return Object.prototype.hasOwnProperty.call(value, member);
}

export function requireObject(value: unknown, label: string): Record<string, unknown> {
  if (!isObjectOrArray(value) || Array.isArray(value)) throw invalid(label);
  return value;
}

export function requireNonNegativeNumber(value: unknown, label: string): number {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) throw invalid(label);
  return value;
}

export function optionalNonNegativeNumber(value: unknown, label: string): number | undefined {
  if (value === null || value === undefined) return undefined;
  return requireNonNegativeNumber(value, label);
}

export function optionalString(value: unknown, label: string): string | undefined {
  if (value === null || value === undefined) return undefined;
  if (typeof value !== 'string') throw invalid(label);
  return value;
}

const SESSION_PHASES: readonly string[] = ['idle', 'starting', 'running', 'stopping', 'error'];
const USAGE_PHASES: readonly string[] = ['stopped', 'prepared', 'active', 'recovering', 'exhausted'];

function checkSourceMembers(value: Record<string, unknown>): EntitlementSource {
  const { type, id } = value;
  if ((type !== 'account' && type !== 'wallet') || typeof id !== 'string' || id === '') {
    throw invalid('entitlement source');
  }
  return { type, id };
}

// An array passes the object test here, as in the session snapshot's.
export function parseEntitlementSource(value: unknown): EntitlementSource {
  if (!isObjectOrArray(value)) throw invalid('entitlement source');
  return checkSourceMembers(value);
}

export function parseSessionSnapshot(value: unknown): SessionSnapshot {
  if (!isObjectOrArray(value)) throw invalid('session snapshot');
  if (typeof value['phase'] !== 'string' || !SESSION_PHASES.includes(value['phase'])) {
    throw invalid('session phase');
  }
  const { source, ...rest } = value;
  const snapshot = rest as SessionSnapshot;
  if (has(value, 'source')) snapshot.source = parseEntitlementSource(source);
  return snapshot;
}

export function parseUsageSnapshot(value: unknown): UsageSnapshot {
  const record = requireObject(value, 'usage snapshot');
  const phase = record['phase'];
  if (typeof phase !== 'string' || !USAGE_PHASES.includes(phase)) throw invalid('usage phase');
  const leaseId = optionalString(record['leaseId'], 'leaseId');
  const leaseVersion = optionalNonNegativeNumber(record['leaseVersion'], 'leaseVersion');
  const billableSeconds = requireNonNegativeNumber(record['billableSeconds'], 'billableSeconds');
  const lastHeartbeatAt = optionalString(record['lastHeartbeatAt'], 'lastHeartbeatAt');
  const remainingSeconds = optionalNonNegativeNumber(record['remainingSeconds'], 'remainingSeconds');
  const snapshot: UsageSnapshot = { phase: phase as UsagePhase, billableSeconds };
  if (leaseId !== undefined) snapshot.leaseId = leaseId;
  if (leaseVersion !== undefined) snapshot.leaseVersion = leaseVersion;
  if (lastHeartbeatAt !== undefined) snapshot.lastHeartbeatAt = lastHeartbeatAt;
  if (remainingSeconds !== undefined) snapshot.remainingSeconds = remainingSeconds;
  return snapshot;
}

export function parseEntitlements(value: unknown): Entitlement[] {
  if (!Array.isArray(value)) throw new Error('Invalid entitlements');
  return value.map((element) => {
    const record = requireObject(element, 'entitlement');
    const source = checkSourceMembers(requireObject(record['source'], 'entitlement source'));
    const displayName = record['displayName'];
    if (typeof displayName !== 'string') throw invalid('entitlement displayName');
    const remainingSeconds = requireNonNegativeNumber(record['remainingSeconds'], 'remainingSeconds');
    const periodEnd = optionalString(record['periodEnd'], 'periodEnd');
    const entitlement: Entitlement = { source, displayName, remainingSeconds };
    if (periodEnd !== undefined) entitlement.periodEnd = periodEnd;
    return entitlement;
  });
}

// --- The client --------------------------------------------------------------

type Unlisten = () => void;
type Handler<T> = (payload: T) => void;

export interface BackendClient {
  currentWindowLabel(): string;
  diagnostic(scope: string, message: string): Promise<void>;
  startSession(settings: SessionSettings, source: EntitlementSource): Promise<SessionSnapshot>;
  stopSession(): Promise<SessionSnapshot>;
  getSessionState(): Promise<SessionSnapshot>;
  getPlatformCapabilities(): Promise<PlatformCapabilities>;
  getOverlayState(): Promise<OverlayState>;
  setControlsMode(expanded: boolean): Promise<void>;
  applySubtitlePreferences(preferences: SubtitlePreferences): Promise<void>;
  listSystemAudioSources(): Promise<AudioSource[]>;
  checkSystemAudioPermission(): Promise<PermissionResult>;
  requestSystemAudioPermission(): Promise<PermissionResult>;
  startSystemAudio(filter?: string | null): Promise<CaptureStatusResult>;
  stopSystemAudio(): Promise<CaptureStatusResult>;
  getAuthState(): Promise<AuthSnapshot>;
  beginAuthLogin(): Promise<AuthSnapshot>;
  cancelAuthLogin(): Promise<AuthSnapshot>;
  logoutDevice(): Promise<AuthSnapshot>;
  getUsageState(): Promise<UsageSnapshot>;
  getEntitlements(): Promise<Entitlement[]>;
  registerAudioPlayer(channel: PlaybackChannel): Promise<void>;
  audioPlaybackCompleted(id: string, error: string | null): Promise<void>;
  createPlaybackChannel(handler: (message: unknown) => void): PlaybackChannel;
  onSessionState(handler: Handler<SessionSnapshot>): Promise<Unlisten>;
  onSttConnection(handler: Handler<SttConnectionState>): Promise<Unlisten>;
  onTtsState(handler: Handler<TtsStatus>): Promise<Unlisten>;
  onSubtitle(handler: Handler<SubtitleUpdate>): Promise<Unlisten>;
  onOverlayState(handler: Handler<OverlayState>): Promise<Unlisten>;
  onSubtitlePreferences(handler: Handler<SubtitlePreferences>): Promise<Unlisten>;
  onControlsSettings(handler: Handler<boolean>): Promise<Unlisten>;
  onError(handler: Handler<AppError>): Promise<Unlisten>;
  onAuthState(handler: Handler<AuthSnapshot>): Promise<Unlisten>;
  onUsageState(handler: Handler<UsageSnapshot>): Promise<Unlisten>;
  onUsageExhausted(handler: Handler<UsageSnapshot>): Promise<Unlisten>;
}

export function createBackendClient(dependencies: BridgeDependencies = defaultBridgeDependencies): BackendClient {
  const { invoke, listen, channelFactory } = dependencies;
  // Payloads without a parser are passed on in the shape the native side
  // gives them.
  const call = <T>(name: string, args: Record<string, unknown> = {}) => invoke(name, args) as Promise<T>;
  const run = (name: string, args: Record<string, unknown> = {}) => invoke(name, args).then(() => undefined);
  const parsed = <T>(name: string, parse: (value: unknown) => T) => invoke(name, {}).then(parse);
  // A payload that fails its parser throws inside the listener, where the
  // page bridge reports it; the handler never sees it.
  const subscribe = <T>(name: string, handler: Handler<T>, parse?: (value: unknown) => T) =>
    listen(name, (event) => handler(parse ? parse(event.payload) : (event.payload as T)));

  return {
    currentWindowLabel: () => pageBridge().windowLabel,
    diagnostic: (scope, message) => run('diagnostic_log', { scope, message }),
    startSession: (settings, source) => invoke('start_session', { settings, source }).then(parseSessionSnapshot),
    stopSession: () => parsed('stop_session', parseSessionSnapshot),
    getSessionState: () => parsed('get_session_state', parseSessionSnapshot),
    getPlatformCapabilities: () => call('get_platform_capabilities'),
    getOverlayState: () => call('get_overlay_state'),
    setControlsMode: (expanded) => run('set_controls_mode', { expanded }),
    applySubtitlePreferences: (preferences) => run('apply_subtitle_preferences', { preferences }),
    listSystemAudioSources: () => call('list_system_audio_sources'),
    checkSystemAudioPermission: () => call('check_system_audio_permission'),
    requestSystemAudioPermission: () => call('request_system_audio_permission'),
    startSystemAudio: (filter) => call('start_system_audio', { filter: filter ?? null }),
    stopSystemAudio: () => call('stop_system_audio'),
    getAuthState: () => call('get_auth_state'),
    beginAuthLogin: () => call('begin_auth_login'),
    cancelAuthLogin: () => call('cancel_auth_login'),
    logoutDevice: () => call('logout_device'),
    getUsageState: () => parsed('get_usage_state', parseUsageSnapshot),
    getEntitlements: () => parsed('get_entitlements', parseEntitlements),
    registerAudioPlayer: (channel) => run('register_audio_player', { channel }),
    audioPlaybackCompleted: (id, error) => run('audio_playback_completed', { id, error }),
    createPlaybackChannel: (handler) => {
      const channel = channelFactory();
      channel.onmessage = handler;
      return channel;
    },
    onSessionState: (handler) => subscribe(EVENT_NAMES.sessionState, handler, parseSessionSnapshot),
    onSttConnection: (handler) => subscribe(EVENT_NAMES.sttConnection, handler),
    onTtsState: (handler) => subscribe(EVENT_NAMES.ttsState, handler),
    onSubtitle: (handler) => subscribe(EVENT_NAMES.subtitleUpdate, handler),
    onOverlayState: (handler) => subscribe(EVENT_NAMES.overlayState, handler),
    onSubtitlePreferences: (handler) => subscribe(EVENT_NAMES.subtitlePreferences, handler),
    onControlsSettings: (handler) => subscribe(EVENT_NAMES.controlsSettings, handler),
    onError: (handler) => subscribe(EVENT_NAMES.appError, handler),
    onAuthState: (handler) => subscribe(EVENT_NAMES.authState, handler),
    onUsageState: (handler) => subscribe(EVENT_NAMES.usageState, handler, parseUsageSnapshot),
    onUsageExhausted: (handler) => subscribe(EVENT_NAMES.usageExhausted, handler, parseUsageSnapshot),
  };
}
