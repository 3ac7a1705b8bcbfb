import QtQuick
import QtQuick.Controls
import Kestrova

// What data the app handles, and three ways out of it: the notification settings for the
// reconnect notices, the privacy policy and a mail to support. The page keeps no state.
Page {
    id: page
    objectName: "privacy-page"

    background: Rectangle { color: Design.pageBackground }

    LegalActions {
        id: legal
        objectName: "legal-actions"
        onLegalLinkFailed: link => FailureDialogs.showFailureDialog(
                               page, AppCopy.choose("无法打开链接：" + link, "Could not open: {p0}", { p0: link }))
        onNotificationSettingsFailed: FailureDialogs.showFailureDialog(
                                          page, AppCopy.clientText("Could not open notification settings."))
    }

    component Paragraph: Label {
        width: parent ? parent.width : implicitWidth
        wrapMode: Text.Wrap
        color: Design.text
        lineHeight: 1.15
    }

    component LinkButton: Button {
        id: linkButton
        property string iconName
        flat: true
        contentItem: Row {
            spacing: 8
            LineIcon {
                visible: linkButton.iconName !== ""
                anchors.verticalCenter: parent.verticalCenter
                name: linkButton.iconName
                size: 18
                color: Design.accent
            }
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: linkButton.text
                font: linkButton.font
                color: Design.accent
            }
        }
    }

    header: ToolBar {
        objectName: "privacy-app-bar"
        background: Rectangle { color: Design.pageBackground }
        height: 56

        ToolButton {
            id: back
            objectName: "privacy-back-button"
            anchors.left: parent.left
            anchors.leftMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            Accessible.name: AppCopy.choose("返回", "Back")
            contentItem: LineIcon {
                name: "back"
                color: Design.text
            }
            onClicked: {
                const navigator = Navigation.of(page)
                if (navigator) navigator.pop()
            }
        }
        Label {
            objectName: "privacy-title"
            anchors.left: back.right
            anchors.leftMargin: 8
            anchors.right: languageButton.left
            anchors.verticalCenter: parent.verticalCenter
            text: AppCopy.choose("隐私与支持", "Privacy and support")
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: Design.text
            elide: Text.ElideRight
        }
        LanguageButton {
            id: languageButton
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    PageBody {
        anchors.fill: parent

        Paragraph {
            objectName: "privacy-headline"
            text: AppCopy.choose("使用前了解数据处理", "Before you use Kestrova")
            font.pixelSize: 22
            font.weight: Font.DemiBold
        }
        Paragraph {
            objectName: "privacy-update-checks"
            text: AppCopy.authored("updateCheckPrivacy")
            color: Design.mutedText
        }
        Paragraph {
            objectName: "privacy-product-name"
            topPadding: Design.spacing
            text: AppCopy.choose("Kestrova", "Kestrova")
            font.pixelSize: 20
            font.weight: Font.Bold
        }
        Paragraph {
            objectName: "privacy-tagline"
            text: AppCopy.choose("隐私保护，轻松连接", "Private browsing, made simple")
            font.pixelSize: 16
        }
        Paragraph {
            objectName: "privacy-provider"
            text: legal.providerLine
            color: Design.mutedText
        }
        Paragraph {
            objectName: "privacy-device-registration"
            topPadding: Design.spacing
            text: AppCopy.authored("deviceRegistrationPrivacy")
        }
        Paragraph {
            objectName: "privacy-gateways"
            text: AppCopy.choose(
                      "VPN 网关处理连接所需的网络流量；连接使用加密隧道。节点域名解析可能使用 Cloudflare DNS，部分节点通过 CDN 建立连接。诊断记录包含连接错误、计时和流量计数。",
                      "VPN gateways process network traffic needed for your connections over an encrypted tunnel. Gateway name resolution may use Cloudflare DNS, and some gateways connect through a CDN. Diagnostics contain connection errors, timing and traffic counters.")
        }
        Paragraph {
            objectName: "privacy-support-data"
            text: AppCopy.authored("supportDataPrivacy")
        }

        // ConnectionNotificationSettings: the reconnect notices are Windows notifications, so
        // their switch lives in the system's settings.
        Item {
            implicitHeight: notificationSettings.implicitHeight
            LinkButton {
                id: notificationSettings
                objectName: "connection-notification-settings-button"
                anchors.horizontalCenter: parent.horizontalCenter
                iconName: "bell"
                text: AppCopy.clientText("Connection notification settings")
                onClicked: legal.openConnectionNotificationSettings()
            }
        }

        // LegalLinks: side by side and centred, one below the other when the width is too small.
        Item {
            objectName: "legal-links"
            implicitHeight: links.implicitHeight
            Grid {
                id: links
                anchors.horizontalCenter: parent.horizontalCenter
                columns: privacyPolicy.implicitWidth + contactSupport.implicitWidth + columnSpacing <= parent.width ? 2 : 1
                columnSpacing: Design.smallSpacing
                horizontalItemAlignment: Grid.AlignHCenter
                LinkButton {
                    id: privacyPolicy
                    objectName: "privacy-policy-button"
                    text: AppCopy.choose("隐私政策", "Privacy policy")
                    onClicked: legal.openLegalLink(legal.privacyPolicyUrl)
                }
                LinkButton {
                    id: contactSupport
                    objectName: "legal-contact-support-button"
                    text: AppCopy.choose("联系客服", "Contact support")
                    onClicked: legal.openLegalLink(legal.supportMailLink)
                }
            }
        }
    }
}
