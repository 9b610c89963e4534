// The one script module of every page: bootstraps the page of this window.
import './main.css';

import { mountAudioPlayer } from './audio-player';
import { createBackendClient } from './backend-client';
import { bootstrap } from './bootstrap';
import { mountControls } from './controls-page';
import { mountOverlay } from './subtitles';

void bootstrap(createBackendClient(), { audio: mountAudioPlayer, controls: mountControls, overlay: mountOverlay });
