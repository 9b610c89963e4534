// Types of build.mjs for the TypeScript tests.
export interface BuildResult {
  policy: string;
  script: string;
  sheet: string;
  pages: string[];
}
export function buildWeb(outDir: string): Promise<BuildResult>;
