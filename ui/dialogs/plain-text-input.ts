// Typed names, paths and commands are not prose: no browser help that would change what was typed.
export const plainTextInput = {
  autoComplete: "off",
  autoCorrect: "off",
  autoCapitalize: "off",
  spellCheck: false,
} as const;
